#include "SecretServiceStore.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tessaray {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.tessaray.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;

struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct Attributes {
    GHashTable* table;
    Attributes(const std::string& service, const std::string& account)
        : table(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr)) {}
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { g_hash_table_unref(table); }
};

// One store operation. Its D-Bus steps run on the store's own main context, pushed as the
// thread's default, so that their replies are dispatched here and nowhere else; a timer on that
// context cancels the step in progress once the operation's time is up. Each step is started
// with `arrived` and `this`, then `await` runs the context until its result is in.
class Call {
public:
    Call(GMainContext* context, std::chrono::milliseconds limit) : context_(context), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
        timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(limit.count(), 0)));
        g_source_set_callback(timer_, &Call::expire, this, nullptr);
        g_source_attach(timer_, context_);
    }

    ~Call() {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
    }

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

    static void arrived(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<Call*>(self)->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    Owned<GAsyncResult> await() {
        while (!result_) g_main_context_iteration(context_, TRUE);
        return std::move(result_);
    }

    // The error as the store reports it; frees it.
    SecretStoreError failure(GError* error, bool connecting) const {
        using Kind = SecretStoreError::Kind;
        Kind kind = Kind::failed;
        if (expired_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            kind = Kind::timedOut;
        } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
            kind = Kind::locked;
        } else if (connecting || (error->domain == G_DBUS_ERROR &&
                                  (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                   error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                   (error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED &&
                                    error->code <= G_DBUS_ERROR_SPAWN_FAILED)))) {
            // No session bus at all, nothing that owns or can start the service's name, or a
            // service that failed to start.
            kind = Kind::unavailable;
        }
        SecretStoreError result(kind, error->code, error->message ? error->message : "");
        g_error_free(error);
        return result;
    }

private:
    static gboolean expire(gpointer self) {
        auto& call = *static_cast<Call*>(self);
        call.expired_ = true;
        g_cancellable_cancel(call.cancellable_);
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GCancellable* cancellable_;
    GSource* timer_ = nullptr;
    Owned<GAsyncResult> result_;
    bool expired_ = false;
};

// Every matching item, locked ones included; never unlocks anything.
void search(Call& call, SecretService* service, const std::string& name, const std::string& account,
            SecretSearchFlags flags, ItemList& found) {
    const Attributes attributes(name, account);
    secret_service_search(service, schema(), attributes.table, flags, call.cancellable(), &Call::arrived, &call);
    GError* error = nullptr;
    found.items = secret_service_search_finish(service, call.await().get(), &error);
    if (error) throw call.failure(error, false);
}

SecretStoreError lockedError() {
    return SecretStoreError(SecretStoreError::Kind::locked, SECRET_ERROR_IS_LOCKED, "The keyring is locked.");
}

}  // namespace

// The store's connection to the service and the context its replies arrive on. One service
// object serves every call, so that one session carries the secrets: the daemon keeps a session
// until its client ends, and a new one per call would pile up there. Only the call that holds
// the connection (`acquire` to `release`) touches the rest.
struct SecretServiceStore::Connection {
    // A flag under a condition variable rather than a timed mutex: libstdc++'s timed lock goes
    // through pthread_mutex_clocklock, which ThreadSanitizer does not see, so every release of
    // one would read as the unlock of a mutex never locked.
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
    GMainContext* context = g_main_context_new();
    SecretService* service = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (service) {
            g_main_context_push_thread_default(context);
            g_object_unref(service);
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_context_pop_thread_default(context);
        }
        g_main_context_unref(context);
    }

    // Waits at most `limit` for the call before to end; false when it has not.
    bool acquire(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!freed.wait_for(lock, limit, [this] { return !held; })) return false;
        held = true;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        freed.notify_one();
    }

    SecretService* open(Call& call) {
        if (service) return service;
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable(), &Call::arrived, &call);
        GError* error = nullptr;
        service = secret_service_open_finish(call.await().get(), &error);
        if (!service) throw call.failure(error, true);
        return service;
    }

    // After a failure the service may be gone or restarted: the next call connects afresh.
    void forget() {
        if (service) g_object_unref(service);
        service = nullptr;
    }
};

// Runs `operation` with a call whose time, the wait for an earlier call included, ends at the
// limit.
template <class Operation>
auto SecretServiceStore::run(Operation&& operation) {
    const auto start = std::chrono::steady_clock::now();
    if (!connection_->acquire(callLimit_))
        throw SecretStoreError(SecretStoreError::Kind::timedOut, 0, "An earlier call to the secret service is still waiting.");
    struct Held {
        Connection& connection;
        ~Held() { connection.release(); }
    } held{*connection_};
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Call call(connection_->context, callLimit_ - waited);
    try {
        return operation(call, connection_->open(call));
    } catch (const SecretStoreError& error) {
        if (error.kind() != SecretStoreError::Kind::locked) connection_->forget();
        throw;
    }
}

std::shared_ptr<SecretServiceStore> SecretServiceStore::shared() {
    static const auto store = std::make_shared<SecretServiceStore>();
    return store;
}

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds callLimit)
    : callLimit_(callLimit), connection_(std::make_unique<Connection>()) {}

SecretServiceStore::~SecretServiceStore() = default;

std::optional<std::string> SecretServiceStore::find(const std::string& service, const std::string& account) {
    return run([&](Call& call, SecretService* secrets) -> std::optional<std::string> {
        ItemList items;
        search(call, secrets, service, account,
               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), items);
        bool anyLocked = false;
        for (GList* entry = items.items; entry; entry = entry->next) {
            auto* item = SECRET_ITEM(entry->data);
            if (secret_item_get_locked(item)) {
                anyLocked = true;
                continue;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (!value) throw SecretStoreError(0, "The secret service did not return the secret.");
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string secret(bytes ? bytes : "", bytes ? length : 0);
            secret_value_unref(value);
            return secret;
        }
        if (anyLocked) throw lockedError();
        return std::nullopt;
    });
}

void SecretServiceStore::store(const std::string& service, const std::string& account, const std::string& secret) {
    run([&](Call& call, SecretService* secrets) {
        // Storing into a locked collection would ask the user to unlock it first.
        secret_collection_for_alias(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(),
                                    &Call::arrived, &call);
        GError* error = nullptr;
        const Owned<SecretCollection> collection(secret_collection_for_alias_finish(call.await().get(), &error));
        if (error) throw call.failure(error, false);
        if (collection && secret_collection_get_locked(collection.get())) throw lockedError();

        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        const std::string label = service + "/" + account;
        const Attributes attributes(service, account);
        secret_service_store(secrets, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                             call.cancellable(), &Call::arrived, &call);
        secret_value_unref(value);
        secret_service_store_finish(secrets, call.await().get(), &error);
        if (error) throw call.failure(error, false);
    });
}

void SecretServiceStore::remove(const std::string& service, const std::string& account) {
    run([&](Call& call, SecretService* secrets) {
        ItemList items;
        search(call, secrets, service, account, SECRET_SEARCH_ALL, items);
        // A locked item cannot be deleted without unlocking it: nothing is deleted then, and the
        // caller learns that the token is still there.
        for (GList* entry = items.items; entry; entry = entry->next)
            if (secret_item_get_locked(SECRET_ITEM(entry->data))) throw lockedError();
        for (GList* entry = items.items; entry; entry = entry->next) {
            auto* item = SECRET_ITEM(entry->data);
            secret_item_delete(item, call.cancellable(), &Call::arrived, &call);
            GError* error = nullptr;
            secret_item_delete_finish(item, call.await().get(), &error);
            if (error) throw call.failure(error, false);
        }
    });
}

}  // namespace tessaray
