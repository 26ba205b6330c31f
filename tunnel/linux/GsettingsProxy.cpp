// GIO first: its headers name struct members `signals`, which Qt's keywords would turn into a macro.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "korvel/tunnel/linux/GsettingsProxy.h"

#include "korvel/tunnel/errors.h"

#include <QDir>
#include <QFile>

#include <initializer_list>
#include <memory>
#include <optional>

#include <dlfcn.h>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

constexpr const char *kProxySchema = "org.gnome.system.proxy";
constexpr const char *kSocksSchema = "org.gnome.system.proxy.socks";

// GIO is opened when the GNOME proxy settings are first used, not when App loads: its libraries
// (GObject's type system, libmount, libselinux) took a good part of the client's start, before its
// first frame, in every run, also in the many that never touch the proxy that early.
struct Gio
{
    decltype(&::g_free) g_free = nullptr;
    decltype(&::g_object_get) g_object_get = nullptr;
    decltype(&::g_object_unref) g_object_unref = nullptr;
    decltype(&::g_keyfile_settings_backend_new) g_keyfile_settings_backend_new = nullptr;
    decltype(&::g_settings_backend_get_default) g_settings_backend_get_default = nullptr;
    decltype(&::g_settings_schema_source_new_from_directory) g_settings_schema_source_new_from_directory = nullptr;
    decltype(&::g_settings_schema_source_lookup) g_settings_schema_source_lookup = nullptr;
    decltype(&::g_settings_schema_source_unref) g_settings_schema_source_unref = nullptr;
    decltype(&::g_settings_schema_unref) g_settings_schema_unref = nullptr;
    decltype(&::g_settings_schema_has_key) g_settings_schema_has_key = nullptr;
    decltype(&::g_type_name) g_type_name = nullptr;
    decltype(&::g_settings_new_full) g_settings_new_full = nullptr;
    decltype(&::g_settings_delay) g_settings_delay = nullptr;
    decltype(&::g_settings_apply) g_settings_apply = nullptr;
    decltype(&::g_settings_sync) g_settings_sync = nullptr;
    decltype(&::g_settings_is_writable) g_settings_is_writable = nullptr;
    decltype(&::g_settings_get_string) g_settings_get_string = nullptr;
    decltype(&::g_settings_get_int) g_settings_get_int = nullptr;
    decltype(&::g_settings_set_string) g_settings_set_string = nullptr;
    decltype(&::g_settings_set_int) g_settings_set_int = nullptr;
};

template<typename Function>
bool resolve(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// GIO's functions, loaded once for the process (GLib is never unloaded). Throws when the library
// cannot be loaded, as a missing schema does.
const Gio &gio()
{
    static const std::optional<Gio> loaded = []() -> std::optional<Gio> {
        void *library = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return std::nullopt;
        Gio f;
        const bool complete = resolve(library, "g_free", f.g_free) && resolve(library, "g_object_get", f.g_object_get)
            && resolve(library, "g_object_unref", f.g_object_unref)
            && resolve(library, "g_keyfile_settings_backend_new", f.g_keyfile_settings_backend_new)
            && resolve(library, "g_settings_backend_get_default", f.g_settings_backend_get_default)
            && resolve(library, "g_settings_schema_source_new_from_directory", f.g_settings_schema_source_new_from_directory)
            && resolve(library, "g_settings_schema_source_lookup", f.g_settings_schema_source_lookup)
            && resolve(library, "g_settings_schema_source_unref", f.g_settings_schema_source_unref)
            && resolve(library, "g_settings_schema_unref", f.g_settings_schema_unref)
            && resolve(library, "g_settings_schema_has_key", f.g_settings_schema_has_key)
            && resolve(library, "g_type_name", f.g_type_name)
            && resolve(library, "g_settings_new_full", f.g_settings_new_full)
            && resolve(library, "g_settings_delay", f.g_settings_delay)
            && resolve(library, "g_settings_apply", f.g_settings_apply)
            && resolve(library, "g_settings_sync", f.g_settings_sync)
            && resolve(library, "g_settings_is_writable", f.g_settings_is_writable)
            && resolve(library, "g_settings_get_string", f.g_settings_get_string)
            && resolve(library, "g_settings_get_int", f.g_settings_get_int)
            && resolve(library, "g_settings_set_string", f.g_settings_set_string)
            && resolve(library, "g_settings_set_int", f.g_settings_set_int);
        if (!complete)
            return std::nullopt;
        return f;
    }();
    if (!loaded)
        throw SystemProxyError(u"the GNOME proxy settings cannot be used: GIO (libgio-2.0.so.0, package "
                               "libglib2.0-0) cannot be loaded"_s);
    return *loaded;
}

template<typename T>
struct GObjectDeleter
{
    void operator()(T *object) const { gio().g_object_unref(object); }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct SchemaSourceDeleter
{
    void operator()(GSettingsSchemaSource *source) const { gio().g_settings_schema_source_unref(source); }
};
using SchemaSourcePtr = std::unique_ptr<GSettingsSchemaSource, SchemaSourceDeleter>;

struct SchemaDeleter
{
    void operator()(GSettingsSchema *schema) const { gio().g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;

struct GFreeDeleter
{
    void operator()(gchar *text) const { gio().g_free(text); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

QStringList searchPath(const char *variable, const QString &fallback)
{
    const QString value = qEnvironmentVariable(variable);
    return (value.isEmpty() ? fallback : value).split(u':', Qt::SkipEmptyParts);
}

// The compiled schemas where GIO looks for them, read from the environment as it is now: GIO's own
// default source is fixed at its first use, and a schema installed or removed since must count.
// Lowest priority first; each folder found is stacked on top of the ones before.
SchemaSourcePtr schemaSource()
{
    QStringList folders;
    const QStringList dataDirs = searchPath("XDG_DATA_DIRS", u"/usr/local/share/:/usr/share/"_s);
    for (auto it = dataDirs.crbegin(); it != dataDirs.crend(); ++it)
        folders.append(*it + u"/glib-2.0/schemas"_s);
    folders += searchPath("XDG_DATA_HOME", QDir::homePath() + u"/.local/share"_s).value(0) + u"/glib-2.0/schemas"_s;
    const QStringList extra = searchPath("GSETTINGS_SCHEMA_DIR", QString());
    for (auto it = extra.crbegin(); it != extra.crend(); ++it)
        folders.append(*it);

    SchemaSourcePtr source;
    for (const QString &folder : std::as_const(folders)) {
        if (!QFile::exists(folder + u"/gschemas.compiled"_s))
            continue;
        GSettingsSchemaSource *next = gio().g_settings_schema_source_new_from_directory(
            QFile::encodeName(folder).constData(), source.get(), FALSE, nullptr);
        if (next)
            source.reset(next);
    }
    return source;
}

// The schema with the keys the client uses. GIO aborts the process on a key its schema lacks, and
// a schema of that id without them can come first on XDG_DATA_DIRS or GSETTINGS_SCHEMA_DIR.
SchemaPtr lookUp(GSettingsSchemaSource *source, const char *id, std::initializer_list<const char *> keys)
{
    SchemaPtr schema(source ? gio().g_settings_schema_source_lookup(source, id, FALSE) : nullptr);
    if (!schema)
        throw SystemProxyError(u"the GNOME proxy settings cannot be used: the schema %1 is not installed "
                               "(package gsettings-desktop-schemas)"_s.arg(QString::fromLatin1(id)));
    for (const char *key : keys) {
        if (!gio().g_settings_schema_has_key(schema.get(), key))
            throw SystemProxyError(u"the GNOME proxy settings cannot be used: the schema %1 found first has no key "
                                   "\"%2\" (package gsettings-desktop-schemas holds the complete one)"_s.arg(
                                       QString::fromLatin1(id), QString::fromLatin1(key)));
    }
    return schema;
}

// The settings store. The isolated key file store (GSETTINGS_BACKEND=keyfile, used by the tests and
// the demo) is opened afresh each time: GIO's shared instance answers from memory until its file
// monitor has noticed what other processes wrote. Any other store is the session's default (dconf).
bool isKeyFileStore()
{
    return qEnvironmentVariable("GSETTINGS_BACKEND") == u"keyfile"_s;
}

GObjectPtr<GSettingsBackend> openStore()
{
    if (isKeyFileStore()) {
        const QString config = searchPath("XDG_CONFIG_HOME", QDir::homePath() + u"/.config"_s).value(0);
        const QByteArray file = QFile::encodeName(config + u"/glib-2.0/settings/keyfile"_s);
        return GObjectPtr<GSettingsBackend>(gio().g_keyfile_settings_backend_new(file.constData(), "/", nullptr));
    }
    return GObjectPtr<GSettingsBackend>(gio().g_settings_backend_get_default());
}

// GIO falls back to a store in this process's memory (or one that keeps nothing) when dconf's module
// is missing, or when GSETTINGS_BACKEND names one: a switch there reads back its own write while
// no other program sees a proxy. The store GIO really chose is told by its type.
void requireSharedStore(GSettingsBackend *store)
{
    const char *type = gio().g_type_name(G_TYPE_FROM_INSTANCE(store));
    const QByteArray name(type ? type : "");
    if (name == "GMemorySettingsBackend" || name == "GNullSettingsBackend")
        throw SystemProxyError(u"the GNOME proxy settings cannot be switched: GIO has no settings store that other "
                               "programs read (it fell back to %1); install the package dconf-gsettings-backend"_s.arg(
                                   QString::fromLatin1(name)));
}

// The proxy settings and their SOCKS child in one store.
struct ProxySettings
{
    GObjectPtr<GSettingsBackend> store;
    GObjectPtr<GSettings> proxy;
    GObjectPtr<GSettings> socks;

    // With `delayed`, every write waits for apply() and lands in the store as one change.
    explicit ProxySettings(bool delayed)
        : store(openStore())
    {
        const SchemaSourcePtr source = schemaSource();
        const SchemaPtr proxySchema = lookUp(source.get(), kProxySchema, {"mode"});
        const SchemaPtr socksSchema = lookUp(source.get(), kSocksSchema, {"host", "port"});
        proxy.reset(gio().g_settings_new_full(proxySchema.get(), store.get(), nullptr));
        if (delayed)
            gio().g_settings_delay(proxy.get());
        // The child shares the parent's store, after delay() the parent's pending change (as
        // g_settings_get_child() does, which would look its schema up in GIO's fixed default source).
        GSettingsBackend *shared = nullptr;
        gio().g_object_get(proxy.get(), "backend", &shared, nullptr);
        const GObjectPtr<GSettingsBackend> sharedRef(shared);
        socks.reset(gio().g_settings_new_full(socksSchema.get(), shared, nullptr));
    }

    [[nodiscard]] QString mode() const { return string(proxy.get(), "mode"); }
    [[nodiscard]] QString host() const { return string(socks.get(), "host"); }
    [[nodiscard]] int port() const { return gio().g_settings_get_int(socks.get(), "port"); }

    static QString string(GSettings *settings, const char *key)
    {
        const GString value(gio().g_settings_get_string(settings, key));
        return QString::fromUtf8(value.get());
    }

    static void requireWritable(GSettings *settings, const char *key)
    {
        if (!gio().g_settings_is_writable(settings, key))
            throw SystemProxyError(u"the GNOME proxy setting %1 is locked"_s.arg(QString::fromLatin1(key)));
    }

    static void require(bool written, const char *key)
    {
        if (!written)
            throw SystemProxyError(u"the GNOME proxy setting %1 refused its value"_s.arg(QString::fromLatin1(key)));
    }

    // Hands the pending change to the store, then reads it back from a fresh look at the store:
    // the key file store drops a failed write of its file without a word.
    void apply(const QString &expectedMode, const std::optional<ProxyEndpoint> &expectedEndpoint)
    {
        gio().g_settings_apply(proxy.get());
        if (!isKeyFileStore())
            gio().g_settings_sync(); // the session's store (dconf) takes writes asynchronously
        const ProxySettings stored(false);
        const bool modeTaken = stored.mode() == expectedMode;
        const bool endpointTaken = !expectedEndpoint
            || (stored.host() == expectedEndpoint->host && stored.port() == expectedEndpoint->port);
        if (!modeTaken || !endpointTaken)
            throw SystemProxyError(u"the GNOME proxy settings did not keep the new values"_s);
    }
};

} // namespace

QCoro::Task<> GsettingsProxy::applyOn(QString host, quint16 port)
{
    // Host, port and mode go to the store as one change: the desktop never sees "manual" with a
    // stale SOCKS address, nor the address half written.
    ProxySettings settings(true);
    requireSharedStore(settings.store.get());
    ProxySettings::requireWritable(settings.socks.get(), "host");
    ProxySettings::requireWritable(settings.socks.get(), "port");
    ProxySettings::requireWritable(settings.proxy.get(), "mode");
    ProxySettings::require(gio().g_settings_set_string(settings.socks.get(), "host", host.toUtf8().constData()), "host");
    ProxySettings::require(gio().g_settings_set_int(settings.socks.get(), "port", port), "port");
    ProxySettings::require(gio().g_settings_set_string(settings.proxy.get(), "mode", "manual"), "mode");
    settings.apply(u"manual"_s, ProxyEndpoint{host, port});
    co_return;
}

QCoro::Task<std::optional<ProxyEndpoint>> GsettingsProxy::readCurrent()
{
    const ProxySettings settings(false);
    if (settings.mode() != u"manual"_s)
        co_return std::nullopt;
    const QString host = settings.host();
    const int port = settings.port();
    if (host.isEmpty() || port <= 0 || port > 65535)
        co_return std::nullopt;
    co_return ProxyEndpoint{host, quint16(port)};
}

QCoro::Task<> GsettingsProxy::applyOff()
{
    ProxySettings settings(true);
    ProxySettings::requireWritable(settings.proxy.get(), "mode");
    ProxySettings::require(gio().g_settings_set_string(settings.proxy.get(), "mode", "none"), "mode");
    settings.apply(u"none"_s, std::nullopt);
    co_return;
}

} // namespace korvel::tunnel
