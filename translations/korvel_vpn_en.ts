<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>AboutPage</name>
    <message>
        <source>Об KORVEL VPN</source>
        <translation>About KORVEL VPN</translation>
    </message>
    <message>
        <source>Korvel WPN работает на основе V2Ray, протоколом vless. Это программа с открытым исходным кодом, использующая протокол Shadowsocks.</source>
        <translation>Korvel WPN is built on V2Ray and uses the VLESS protocol. It is open-source software that uses the Shadowsocks protocol.</translation>
    </message>
</context>
<context>
    <name>AddKeyPage</name>
    <message>
        <source>Назад</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>Сканер QR-кода</source>
        <translation>QR code scanner</translation>
    </message>
    <message>
        <source>Камера не найдена</source>
        <translation>No camera found</translation>
    </message>
    <message>
        <source>Введите ключ или вставьте его в поле ниже</source>
        <translation>Type or paste your key in the field below</translation>
    </message>
    <message>
        <source>Добавление ключа доступа</source>
        <translation>Add an access key</translation>
    </message>
    <message>
        <source>Чтобы добавить сервер Korvel WPN, отсканируйте QR код или вставьте ключ доступа в это поле:</source>
        <translation>To add a Korvel WPN server, scan the QR code or paste your access key into this field:</translation>
    </message>
    <message>
        <source>Номер подписки</source>
        <translation>Subscription number</translation>
    </message>
    <message>
        <source>Продолжить</source>
        <translation>Continue</translation>
    </message>
</context>
<context>
    <name>BottomBar</name>
    <message>
        <source>О приложении</source>
        <comment>tab of the about page</comment>
        <translation>About</translation>
    </message>
    <message>
        <source>Настройки</source>
        <comment>tab of the options page</comment>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>MessageDialog</name>
    <message>
        <source>ОК</source>
        <comment>closes the message</comment>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>RoutingSection</name>
    <message>
        <source>Мимо VPN</source>
        <translation>Bypass the VPN</translation>
    </message>
    <message>
        <source>Мои сайты и адреса</source>
        <translation>My sites and addresses</translation>
    </message>
    <message>
        <source>Сайт, адрес или диапазон: госуслуги.рф, 192.0.2.0/24</source>
        <translation>Site, address or range: gosuslugi.ru, 192.0.2.0/24</translation>
    </message>
    <message>
        <source>Добавить</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>Убрать</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>Убрать %1</source>
        <translation>Remove %1</translation>
    </message>
    <message>
        <source>Через VPN всё, кроме списка</source>
        <translation>Everything through the VPN except the list</translation>
    </message>
    <message>
        <source>Через VPN только список</source>
        <translation>Only the list through the VPN</translation>
    </message>
    <message>
        <source>Изменения действуют сразу: включённый VPN переподключится с новыми правилами.</source>
        <translation>Changes apply at once: a VPN that is on reconnects with the new rules.</translation>
    </message>
</context>
<context>
    <name>ServerPicker</name>
    <message>
        <source>Выберите сервер</source>
        <translation>Choose a server</translation>
    </message>
    <message>
        <source>Список серверов</source>
        <translation>Server list</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
</context>
<context>
    <name>StatusBlock</name>
    <message>
        <source>Откл</source>
        <comment>switches the tunnel off</comment>
        <translation>Turn off</translation>
    </message>
    <message>
        <source>Вкл</source>
        <comment>switches the tunnel on</comment>
        <translation>Turn on</translation>
    </message>
</context>
<context>
    <name>TrayIcon</name>
    <message>
        <source>Открыть KORVEL VPN</source>
        <translation>Open KORVEL VPN</translation>
    </message>
    <message>
        <source>Запускать при входе в систему</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>Подключаться при запуске</source>
        <translation>Connect on startup</translation>
    </message>
    <message>
        <source>Весь трафик через VPN</source>
        <translation>All traffic through the VPN</translation>
    </message>
    <message>
        <source>Сворачивать в трей при закрытии окна</source>
        <translation>Keep running in the tray when closed</translation>
    </message>
    <message>
        <source>Выход</source>
        <comment>quits the client</comment>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Откл</source>
        <comment>switches the tunnel off</comment>
        <translation>Turn off</translation>
    </message>
    <message>
        <source>Блокировать интернет без VPN</source>
        <translation>Block the internet without the VPN</translation>
    </message>
</context>
<context>
    <name>VPNApp</name>
    <message>
        <source>Добавить ключ</source>
        <translation>Add key</translation>
    </message>
</context>
<context>
    <name>WelcomeView</name>
    <message>
        <source>У МЕНЯ ЕСТЬ КЛЮЧ</source>
        <translation>I HAVE A KEY</translation>
    </message>
    <message>
        <source>У МЕНЯ НЕТ КЛЮЧА</source>
        <translation>I DON’T HAVE A KEY</translation>
    </message>
</context>
<context>
    <name>korvel::AboutLinks</name>
    <message>
        <source>Личный кабинет</source>
        <translation>My account</translation>
    </message>
    <message>
        <source>Конфиденциальность</source>
        <translation>Privacy</translation>
    </message>
    <message>
        <source>Условия использования</source>
        <translation>Terms of use</translation>
    </message>
</context>
<context>
    <name>korvel::AddKeyPageState</name>
    <message>
        <source>Поле не может быть пустым</source>
        <translation>Enter your key</translation>
    </message>
    <message>
        <source>Не удалось сохранить ключ в папке документов %1: %2</source>
        <translation>The key could not be saved in the documents folder %1: %2</translation>
    </message>
</context>
<context>
    <name>korvel::DesktopIntegration</name>
    <message>
        <source>KORVEL VPN: НЕ ПОДКЛЮЧЕНО</source>
        <comment>notification title: the tunnel went down</comment>
        <translation>KORVEL VPN: Disconnected</translation>
    </message>
</context>
<context>
    <name>korvel::MessageDialogs</name>
    <message>
        <source>Ошибка</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Поздравляем!</source>
        <translation>All set!</translation>
    </message>
    <message>
        <source>Ключ успешно принят! 🎉 Поздравляем! Теперь вы можете пользоваться VPN без ограничений.</source>
        <translation>Your key has been accepted! 🎉 You can now use the VPN without limits.</translation>
    </message>
    <message>
        <source>Ошибка в ключе.
Ключ не найден введите из личного кабинета или сканируйте.</source>
        <translation>This key isn’t valid.
Key not found. Enter the key from your account page, or scan it.</translation>
    </message>
    <message>
        <source>Ваш ключ используется.
Пожалуйста зайдите в ваш личный кабинет и создайте новый.
Из личного кабинета вы может создать до 5 ключей</source>
        <translation>Your key is already in use.
Please go to your account and create a new one.
You can create up to 5 keys in your account.</translation>
    </message>
    <message>
        <source>Не удалось сохранить ключ на этом компьютере. Попробуйте ещё раз.</source>
        <translation>Couldn’t save the key on this computer. Please try again.</translation>
    </message>
    <message>
        <source>Продлить</source>
        <comment>renew the subscription</comment>
        <translation>Renew</translation>
    </message>
    <message>
        <source>Добавить ключ</source>
        <translation>Add key</translation>
    </message>
    <message>
        <source>Ваш ключ не активен</source>
        <translation>Your key is not active</translation>
    </message>
    <message>
        <source>Срок подписки истек</source>
        <translation>Your subscription has expired</translation>
    </message>
    <message>
        <source>Не удалось включить VPN. Попробуйте ещё раз.</source>
        <translation>Couldn’t turn on the VPN. Please try again.</translation>
    </message>
    <message>
        <source>Сначала выберите сервер.</source>
        <translation>Choose a server first.</translation>
    </message>
    <message>
        <source>Соединение прервалось: VPN отключён.</source>
        <translation>The connection dropped. The VPN is off.</translation>
    </message>
    <message>
        <source>Не удалось найти адрес сервера. Проверьте подключение к интернету.</source>
        <translation>The server&apos;s address could not be found. Check your internet connection.</translation>
    </message>
    <message>
        <source>Для режима «Весь трафик через VPN» нужна программа pkexec (пакет polkit). Установите её или выключите этот режим.</source>
        <translation>“All traffic through the VPN” needs pkexec (the polkit package). Install it or turn this mode off.</translation>
    </message>
    <message>
        <source>Разрешение не получено: весь трафик через VPN не направлен, VPN не включён.</source>
        <translation>Permission was not given: traffic was not sent through the VPN, and the VPN is off.</translation>
    </message>
    <message>
        <source>Не удалось направить весь трафик через VPN, VPN не включён. Попробуйте ещё раз.</source>
        <translation>All traffic could not be sent through the VPN, and the VPN is off. Please try again.</translation>
    </message>
    <message>
        <source>Соединение прервалось: весь трафик больше не идёт через VPN, VPN отключён.</source>
        <translation>The connection dropped: traffic no longer goes through the VPN, and the VPN is off.</translation>
    </message>
    <message>
        <source>Ни один сервер не ответил. Проверьте подключение к интернету и попробуйте ещё раз.</source>
        <translation>No server answered. Check your internet connection and try again.</translation>
    </message>
    <message>
        <source>Интернет заблокирован: VPN отключился</source>
        <translation>Internet blocked: the VPN went off</translation>
    </message>
    <message>
        <source>Не удалось снять блокировку интернета: разрешение не получено. Попробуйте ещё раз.</source>
        <translation>The internet could not be unblocked: permission was not given. Try again.</translation>
    </message>
    <message>
        <source>Не удалось снять блокировку интернета. Попробуйте ещё раз.</source>
        <translation>The internet could not be unblocked. Try again.</translation>
    </message>
</context>
<context>
    <name>korvel::OptionsState</name>
    <message>
        <source>Запускать при входе в систему</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>KORVEL VPN откроется сам, когда вы войдёте в систему.</source>
        <translation>KORVEL VPN opens by itself when you log in.</translation>
    </message>
    <message>
        <source>Подключаться при запуске</source>
        <translation>Connect on startup</translation>
    </message>
    <message>
        <source>При запуске VPN включится с сервером, выбранным в прошлый раз.</source>
        <translation>At start, the VPN connects to the server you chose last time.</translation>
    </message>
    <message>
        <source>Сворачивать в трей при закрытии окна</source>
        <translation>Keep running in the tray when closed</translation>
    </message>
    <message>
        <source>Закрытое окно прячется в трей, VPN продолжает работать.</source>
        <translation>Closing the window hides it in the tray; the VPN keeps running.</translation>
    </message>
    <message>
        <source>Недоступно: рабочий стол не показывает значки в трее.</source>
        <translation>Not available: this desktop shows no tray icons.</translation>
    </message>
    <message>
        <source>Весь трафик через VPN</source>
        <translation>All traffic through the VPN</translation>
    </message>
    <message>
        <source>Через VPN идут все программы, не только браузер; включение спросит пароль администратора.</source>
        <translation>Every program uses the VPN, not only the browser; turning it on asks for an administrator’s password.</translation>
    </message>
    <message>
        <source>Недоступно: на этой системе VPN работает только через настройки прокси.</source>
        <translation>Not available: on this system the VPN works through the proxy settings only.</translation>
    </message>
    <message>
        <source>Недоступно: не установлена служебная программа этого режима. Установите пакет KORVEL VPN, а если программа собрана из исходников, выполните «sudo make install-helper».</source>
        <translation>Not available: this mode&apos;s helper program is not installed. Install the KORVEL VPN package or, in a build from source, run “sudo make install-helper”.</translation>
    </message>
    <message>
        <source>Блокировать интернет без VPN</source>
        <translation>Block the internet without the VPN</translation>
    </message>
    <message>
        <source>Если VPN отключится сам, интернет останется заблокированным, пока вы не включите или не выключите VPN.</source>
        <translation>If the VPN goes off by itself, the internet stays blocked until you turn the VPN on or off.</translation>
    </message>
    <message>
        <source>Работает только вместе с «Весь трафик через VPN».</source>
        <translation>Works only together with “All traffic through the VPN”.</translation>
    </message>
    <message>
        <source>Российские сайты напрямую</source>
        <translation>Russian sites directly</translation>
    </message>
    <message>
        <source>Сайты в зонах .ru, .рф и .su и российские сервисы на других именах (VK, Яндекс и другие) открываются без VPN.</source>
        <translation>Sites in the .ru, .рф and .su zones and Russian services under other names (VK, Yandex and others) open without the VPN.</translation>
    </message>
</context>
<context>
    <name>korvel::RoutingOptions</name>
    <message>
        <source>%1 из %2</source>
        <comment>entries in the own list, of the most it keeps</comment>
        <translation>%1 of %2</translation>
    </message>
    <message>
        <source>Не удалось сохранить список: папка настроек недоступна для записи.</source>
        <translation>The list could not be saved: the settings folder cannot be written.</translation>
    </message>
</context>
<context>
    <name>korvel::ServerLatency</name>
    <message>
        <source>%1 мс</source>
        <translation>%1 ms</translation>
    </message>
    <message>
        <source>нет ответа</source>
        <translation>no answer</translation>
    </message>
</context>
<context>
    <name>korvel::TrayController</name>
    <message>
        <source>Откл</source>
        <comment>switches the tunnel off</comment>
        <translation>Turn off</translation>
    </message>
    <message>
        <source>Вкл</source>
        <comment>switches the tunnel on</comment>
        <translation>Turn on</translation>
    </message>
    <message>
        <source>Не удалось сохранить настройки: папка настроек недоступна для записи.</source>
        <translation>The settings could not be saved: the settings folder cannot be written to.</translation>
    </message>
    <message>
        <source>Не удалось изменить запуск при входе в систему: папка автозапуска недоступна для записи.</source>
        <translation>Starting at login could not be changed: the autostart folder cannot be written to.</translation>
    </message>
</context>
<context>
    <name>korvel::VPNAppState</name>
    <message>
        <source>Окончание подписки:
%1</source>
        <translation>Subscription ends:
%1</translation>
    </message>
    <message>
        <source>Самый быстрый сервер</source>
        <translation>Fastest server</translation>
    </message>
    <message>
        <source>Сервер: %1</source>
        <translation>Server: %1</translation>
    </message>
</context>
<context>
    <name>korvel::routing::RoutingEntries</name>
    <message>
        <source>Введите сайт, адрес или диапазон адресов.</source>
        <translation>Enter a site, an address or an address range.</translation>
    </message>
    <message>
        <source>Не удалось найти сайт в этой ссылке. Введите только имя сайта, например example.ru.</source>
        <translation>No site was found in this link. Enter the site&apos;s name alone, for example example.ru.</translation>
    </message>
    <message>
        <source>Диапазон записывается как адрес и длина префикса, например 192.0.2.0/24 или 2001:db8::/32.</source>
        <translation>A range is an address and a prefix length, for example 192.0.2.0/24 or 2001:db8::/32.</translation>
    </message>
    <message>
        <source>Длина префикса не может быть больше %1.</source>
        <translation>The prefix length cannot be more than %1.</translation>
    </message>
    <message>
        <source>В диапазоне заданы биты адреса узла. Вероятно, вы имели в виду %1.</source>
        <translation>The range has host bits set. You probably mean %1.</translation>
    </message>
    <message>
        <source>Это не адрес IPv4 или IPv6.</source>
        <translation>This is not an IPv4 or IPv6 address.</translation>
    </message>
    <message>
        <source>Это не имя сайта: допустимы буквы, цифры, дефисы и точки между частями, например госуслуги.рф.</source>
        <translation>This is not a site&apos;s name: letters, digits, hyphens and dots between the parts are allowed, for example gosuslugi.ru.</translation>
    </message>
    <message>
        <source>«%1» уже есть в списке.</source>
        <translation>“%1” is already in the list.</translation>
    </message>
    <message>
        <source>В списке уже %1 записей, больше нельзя. Уберите ненужные.</source>
        <translation>The list already has %1 entries; no more can be added. Remove those you do not need.</translation>
    </message>
</context>
<context>
    <name>korvel::routing::RoutingSummary</name>
    <message>
        <source>Через VPN только российские сайты и мои сайты и адреса</source>
        <translation>Only Russian sites and my sites and addresses through the VPN</translation>
    </message>
    <message>
        <source>Через VPN только российские сайты</source>
        <translation>Only Russian sites through the VPN</translation>
    </message>
    <message>
        <source>Через VPN только мои сайты и адреса</source>
        <translation>Only my sites and addresses through the VPN</translation>
    </message>
    <message>
        <source>Российские сайты, мои сайты и адреса — напрямую</source>
        <translation>Russian sites, my sites and addresses — directly</translation>
    </message>
    <message>
        <source>Российские сайты — напрямую</source>
        <translation>Russian sites — directly</translation>
    </message>
    <message>
        <source>Мои сайты и адреса — напрямую</source>
        <translation>My sites and addresses — directly</translation>
    </message>
</context>
<context>
    <name>korvel::status</name>
    <message>
        <source>НЕ ПОДКЛЮЧЕНО</source>
        <comment>tunnel state</comment>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>ПОДКЛЮЧЕНИЕ...</source>
        <comment>tunnel state</comment>
        <translation>Connecting…</translation>
    </message>
    <message>
        <source>ПОДКЛЮЧЕНО</source>
        <comment>tunnel state</comment>
        <translation>Connected</translation>
    </message>
    <message>
        <source>Не подключен</source>
        <comment>tunnel state after the add-key page</comment>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>Режим: весь трафик</source>
        <comment>which mode is on</comment>
        <translation>Mode: all traffic</translation>
    </message>
    <message>
        <source>Режим: только прокси</source>
        <comment>which mode is on</comment>
        <translation>Mode: proxy only</translation>
    </message>
    <message>
        <source>Интернет заблокирован: VPN отключился</source>
        <comment>the kill switch holds outside traffic after the tunnel dropped</comment>
        <translation>Internet blocked: the VPN went off</translation>
    </message>
    <message>
        <source>Система спросит пароль администратора: он нужен, чтобы направить через VPN трафик всех программ.</source>
        <comment>before the system&apos;s consent dialog of the whole-system mode</comment>
        <translation>The system will ask for the administrator&apos;s password: it is needed to send every program&apos;s traffic through the VPN.</translation>
    </message>
</context>
</TS>
