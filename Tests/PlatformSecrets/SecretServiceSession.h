#pragma once

// What tests need of the secret service that Tests/PlatformSecrets/with-secret-service.sh starts
// for them: which session they run in, and libsecret's own view of the items, to check the
// store's work against.

#include "Support/Environment.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tessaray::testing {

// "keyring" (an unlocked gnome-keyring-daemon), "no-service" (a session bus without one),
// "no-bus" (no session bus), or empty outside the script.
inline std::string secretServiceSession() { return Environment::get("TESSARAY_SECRET_SERVICE_TEST").value_or(""); }

// The keyring daemon's process id in a "keyring" session; 0 elsewhere.
inline pid_t secretServiceDaemon() {
    const auto text = Environment::get("TESSARAY_SECRET_SERVICE_PID");
    return text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
}

inline const SecretSchema* testSecretSchema() {
    static const SecretSchema schema = {
        "app.tessaray.GenericPassword",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// The keyring daemon that the script started has taken the secret service's bus name; asking
// before that would let D-Bus start a second, unconfigured daemon.
inline bool secretServiceIsUp() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    bool up = false;
    for (int attempt = 0; attempt < 200 && !up; ++attempt) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            up = owned;
        }
        if (!up) g_usleep(50 * 1000);
    }
    g_object_unref(bus);
    return up;
}

// Items of the service and account, locked ones included, and the label of the first; "error:
// ..." as the label when the search failed.
struct SecretItemsSeen {
    int count = 0;
    std::string label;
};

inline SecretItemsSeen secretItems(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    GList* found = secret_password_search_sync(testSecretSchema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               service.c_str(), "account", account.c_str(), nullptr);
    SecretItemsSeen seen;
    if (error) {
        seen.label = std::string("error: ") + error->message;
        g_error_free(error);
    }
    seen.count = static_cast<int>(g_list_length(found));
    if (found) {
        gchar* text = secret_retrievable_get_label(SECRET_RETRIEVABLE(found->data));
        seen.label = text ? text : "";
        g_free(text);
    }
    g_list_free_full(found, g_object_unref);
    return seen;
}

// The sessions that the keyring daemon holds open (for every client); -1 when it cannot tell.
inline int openSecretSessions() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return -1;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets/session",
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_error_free(error);
        return -1;
    }
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    int count = 0;
    for (const char* at = xml; (at = std::strstr(at, "<node name=")) != nullptr; ++at) ++count;
    g_variant_unref(reply);
    return count;
}

// Locks the default collection, as the desktop does when the screen locks; empty on success.
inline std::string lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    std::string failure;
    if (service) {
        SecretCollection* collection =
            secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        if (collection) {
            GList* objects = g_list_append(nullptr, collection);
            if (secret_service_lock_sync(service, objects, nullptr, nullptr, &error) != 1 && !error)
                failure = "the collection was not locked";
            g_list_free(objects);
            g_object_unref(collection);
        } else if (!error) {
            failure = "there is no default collection";
        }
        g_object_unref(service);
    }
    if (error) {
        failure = error->message;
        g_error_free(error);
    }
    return failure;
}

// Stops the keyring daemon (it keeps its bus name and answers nothing) until the scope ends.
class FrozenSecretService {
public:
    explicit FrozenSecretService(pid_t daemon) : daemon_(daemon) {
        if (daemon_ > 0) kill(daemon_, SIGSTOP);
    }
    ~FrozenSecretService() {
        if (daemon_ > 0) kill(daemon_, SIGCONT);
    }
    FrozenSecretService(const FrozenSecretService&) = delete;
    FrozenSecretService& operator=(const FrozenSecretService&) = delete;

private:
    pid_t daemon_;
};

}  // namespace tessaray::testing
