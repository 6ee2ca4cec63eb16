#include "platform/keychain/GenericPasswordStore.hpp"

#include <libsecret/secret.h>

namespace moorwick::keychain {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quorlen.Moorwick.GenericPassword",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

GHashTable* attributes(const ItemQuery& query) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(query.service.c_str()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(query.account.c_str()));
    return table;
}

// Searching never unlocks: a locked item is reported, never prompted for.
Status find(const ItemQuery& query, std::string* secret) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        if (error) g_error_free(error);
        return status::notAvailable;
    }
    GHashTable* attrs = attributes(query);
    int flags = secret ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE;
    GList* items = secret_service_search_sync(service, schema(), attrs, static_cast<SecretSearchFlags>(flags),
                                              nullptr, &error);
    g_hash_table_unref(attrs);
    Status result = status::itemNotFound;
    if (error) {
        g_error_free(error);
        result = status::io;
    } else if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) {
            result = status::interactionNotAllowed;
        } else if (!secret) {
            result = status::success;
        } else if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            secret->assign(bytes, length);
            secret_value_unref(value);
            result = status::success;
        } else {
            result = status::interactionNotAllowed;
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return result;
}

class SecretServiceStore : public GenericPasswordStore {
public:
    Status add(const ItemQuery& query, const std::string& secret, const std::string& label) override {
        Status existing = find(query, nullptr);
        if (existing == status::success || existing == status::interactionNotAllowed) return status::duplicateItem;
        if (existing != status::itemNotFound) return existing;
        return store(query, secret, label);
    }

    Status update(const ItemQuery& query, const std::string& secret, const std::string& label) override {
        Status existing = find(query, nullptr);
        if (existing != status::success) return existing;
        return store(query, secret, label);
    }

    Status copy(const ItemQuery& query, std::string& secret) override { return find(query, &secret); }

    // Deletes without unlocking anything: an item in a locked keyring stays.
    Status remove(const ItemQuery& query) override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) {
            if (error) g_error_free(error);
            return status::notAvailable;
        }
        GHashTable* attrs = attributes(query);
        GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attrs);
        Status result = items ? status::success : status::itemNotFound;
        if (error) {
            g_error_free(error);
            error = nullptr;
            result = status::io;
        }
        for (GList* entry = items; entry; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            if (secret_item_get_locked(item)) {
                result = status::interactionNotAllowed;
                continue;
            }
            if (!secret_item_delete_sync(item, nullptr, &error)) {
                if (error) g_error_free(error);
                error = nullptr;
                result = status::io;
            }
        }
        g_list_free_full(items, g_object_unref);
        g_object_unref(service);
        return result;
    }

private:
    // Storing replaces an item with the same attributes.
    static Status store(const ItemQuery& query, const std::string& secret, const std::string& label) {
        GError* error = nullptr;
        GHashTable* attrs = attributes(query);
        gboolean ok = secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                  secret.c_str(), nullptr, &error);
        g_hash_table_unref(attrs);
        if (error) {
            bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
            g_error_free(error);
            return locked ? status::interactionNotAllowed : status::io;
        }
        return ok ? status::success : status::io;
    }
};

}  // namespace

std::shared_ptr<GenericPasswordStore> secretServiceStore() { return std::make_shared<SecretServiceStore>(); }

}  // namespace moorwick::keychain
