# Packages of the client: a Debian package on Linux (cpack -G DEB), a disk image on macOS
# (cpack -G DragNDrop). Both take the tree that `cmake --install` lays out (host/CMakeLists.txt).
set(CPACK_PACKAGE_NAME korvel-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for the Korvel VPN service")
set(CPACK_PACKAGE_DESCRIPTION "Enter the access key once, pick a server and switch the tunnel on
and off with one button. The client runs the Xray core (or Debian's V2Ray
core) and points the desktop's proxy settings at it while the tunnel is on.")
# A demo build talks to the local demo service and carries the demo's certificate authority: its
# package says so in its version and its description, so it is never taken for a release.
if(KORVEL_DEMO_BUILD)
  string(APPEND CPACK_PACKAGE_VERSION "~demo")
  string(APPEND CPACK_PACKAGE_DESCRIPTION_SUMMARY " (local demo build)")
  string(APPEND CPACK_PACKAGE_DESCRIPTION "

Local demo build: it talks only to the demo service on this machine
(${KORVEL_API_ORIGIN}) and trusts that demo's own certificate
authority for it. For trying the client out, not for real use.")
  message(STATUS "Packages of this build are local demo builds (version ${CPACK_PACKAGE_VERSION})")
endif()
set(CPACK_PACKAGE_VENDOR "Korvel VPN")
set(CPACK_PACKAGE_CONTACT "Korvel VPN <${KORVEL_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${KORVEL_SITE_ORIGIN})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
  set(CPACK_DMG_VOLUME_NAME "KORVEL VPN")
  set(CPACK_DMG_FORMAT UDZO)
  set(CPACK_PACKAGE_FILE_NAME "KorvelVPN-${PROJECT_VERSION}")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Debian 12 names. The libraries the three binaries link, then the QML modules the screens import
  # (QtQuick.Controls brings its Material style and impl parts), then the image and media plug-ins.
  set(korvel_deb_depends
    libc6 libstdc++6 libgcc-s1
    libqt6core6 libqt6gui6 libqt6network6 libqt6qml6 libqt6quick6 libqt6quickcontrols2-6
    libqt6multimedia6 libqt6svg6 libqt6dbus6
    libqcoro6core0 libqcoro6network0 libzxing2 libglib2.0-0
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml-workerscript
    qml6-module-qt-labs-lottieqt qml6-module-qtmultimedia qml6-module-qt-labs-platform
    # The GNOME proxy switch: dconf's GSettings store (without it GIO keeps settings in the
    # process's memory, which no other program sees) and the proxy schema.
    dconf-gsettings-backend gsettings-desktop-schemas
    # The whole-system mode's helper: its rules (through nftables' library), the consent; and the
    # core; the kernel's tracked flows, forgotten when its ports stop serving.
    libnftables1 libnetfilter-conntrack3 pkexec polkitd v2ray)
  list(JOIN korvel_deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  # The helper's system user comes in postinst; its rules (the kill switch's block too) go in prerm,
  # with postrm as the fallback once the helper is gone.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
                                         ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The core launcher falls back to Debian's v2ray when no xray is on PATH (a dependency, so the
  # client works out of the box); Wayland sessions want
  # the native platform plug-in (XWayland serves without it); the QR scanner's camera goes through
  # Qt's GStreamer media back end, which needs the base elements and the V4L2 source; the success
  # message ends in an emoji, drawn from the colour emoji font; links open in the desktop's default
  # handler, which the client looks up with gio (or xdg-mime) and Qt starts through xdg-open.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "qt6-wayland, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, fonts-noto-color-emoji, xdg-utils, libglib2.0-bin")
endif()

include(CPack)
