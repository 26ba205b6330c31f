// GIO first: its headers name struct members `signals`, which Qt's keywords would turn into a macro.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include "korvel/tunnel/linux/GsettingsProxy.h"

#include "korvel/tunnel/errors.h"

#include <QDir>
#include <QFile>

#include <memory>

using namespace Qt::StringLiterals;

namespace korvel::tunnel {

namespace {

constexpr const char *kProxySchema = "org.gnome.system.proxy";
constexpr const char *kSocksSchema = "org.gnome.system.proxy.socks";

template<typename T>
struct GObjectDeleter
{
    void operator()(T *object) const { g_object_unref(object); }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct SchemaSourceDeleter
{
    void operator()(GSettingsSchemaSource *source) const { g_settings_schema_source_unref(source); }
};
using SchemaSourcePtr = std::unique_ptr<GSettingsSchemaSource, SchemaSourceDeleter>;

struct SchemaDeleter
{
    void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;

struct GFreeDeleter
{
    void operator()(gchar *text) const { g_free(text); }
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
        GSettingsSchemaSource *next = g_settings_schema_source_new_from_directory(
            QFile::encodeName(folder).constData(), source.get(), FALSE, nullptr);
        if (next)
            source.reset(next);
    }
    return source;
}

SchemaPtr lookUp(GSettingsSchemaSource *source, const char *id)
{
    SchemaPtr schema(source ? g_settings_schema_source_lookup(source, id, FALSE) : nullptr);
    if (!schema)
        throw SystemProxyError(u"the GNOME proxy settings cannot be used: the schema %1 is not installed "
                               "(package gsettings-desktop-schemas)"_s.arg(QString::fromLatin1(id)));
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
        return GObjectPtr<GSettingsBackend>(g_keyfile_settings_backend_new(file.constData(), "/", nullptr));
    }
    return GObjectPtr<GSettingsBackend>(g_settings_backend_get_default());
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
        const SchemaPtr proxySchema = lookUp(source.get(), kProxySchema);
        const SchemaPtr socksSchema = lookUp(source.get(), kSocksSchema);
        proxy.reset(g_settings_new_full(proxySchema.get(), store.get(), nullptr));
        if (delayed)
            g_settings_delay(proxy.get());
        // The child shares the parent's store, after delay() the parent's pending change (as
        // g_settings_get_child() does, which would look its schema up in GIO's fixed default source).
        GSettingsBackend *shared = nullptr;
        g_object_get(proxy.get(), "backend", &shared, nullptr);
        const GObjectPtr<GSettingsBackend> sharedRef(shared);
        socks.reset(g_settings_new_full(socksSchema.get(), shared, nullptr));
    }

    [[nodiscard]] QString mode() const { return string(proxy.get(), "mode"); }
    [[nodiscard]] QString host() const { return string(socks.get(), "host"); }
    [[nodiscard]] int port() const { return g_settings_get_int(socks.get(), "port"); }

    static QString string(GSettings *settings, const char *key)
    {
        const GString value(g_settings_get_string(settings, key));
        return QString::fromUtf8(value.get());
    }

    static void requireWritable(GSettings *settings, const char *key)
    {
        if (!g_settings_is_writable(settings, key))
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
        g_settings_apply(proxy.get());
        if (!isKeyFileStore())
            g_settings_sync(); // the session's store (dconf) takes writes asynchronously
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
    ProxySettings::requireWritable(settings.socks.get(), "host");
    ProxySettings::requireWritable(settings.socks.get(), "port");
    ProxySettings::requireWritable(settings.proxy.get(), "mode");
    ProxySettings::require(g_settings_set_string(settings.socks.get(), "host", host.toUtf8().constData()), "host");
    ProxySettings::require(g_settings_set_int(settings.socks.get(), "port", port), "port");
    ProxySettings::require(g_settings_set_string(settings.proxy.get(), "mode", "manual"), "mode");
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
    ProxySettings::require(g_settings_set_string(settings.proxy.get(), "mode", "none"), "mode");
    settings.apply(u"none"_s, std::nullopt);
    co_return;
}

} // namespace korvel::tunnel
