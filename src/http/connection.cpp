#include "http/connection.h"

#include <poll.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "http/connection_end.h"
#include "log/log.h"
#include "log/performance.h"
#include "net/global_t.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "util/wait.h"

CONNECTION_T *net_accept_on(const ListenerSocket &listener) {
    std::optional<AcceptedClient> accepted = net_accept_client(listener);
    if (!accepted) return nullptr;
    CONNECTION_T *connection = connection_new();
    connection->client = std::make_unique<Socket>(accepted->fd, true);
    connection->port = accepted->port;
    connection->ip = accepted->ip;
    connection->client_port = accepted->client_port;
    connection->interface = accepted->interface;
    return connection;
}

CONNECTION_T *net_accept(int seconds) {
    std::vector<ListenerSocket> listeners = net_listeners();
    if (listeners.empty()) {
        // Nothing to accept on: wait as asked rather than spin.
        if (seconds != 0) p_sleep_ms(seconds < 0 ? 1000 : seconds * 1000);
        return nullptr;
    }
    std::vector<struct pollfd> watch;
    for (const ListenerSocket &listener : listeners) watch.push_back({listener.fd, POLLIN, 0});
    int ready = p_poll(watch.data(), watch.size(), seconds < 0 ? -1 : seconds * 1000);
    if (ready <= 0) return nullptr;
    for (size_t i = 0; i < watch.size(); i++) {
        if (!(watch[i].revents & POLLIN)) continue;
        if (CONNECTION_T *connection = net_accept_on(listeners[i])) return connection;
    }
    return nullptr;
}

CONNECTION_T::CONNECTION_T() = default;

namespace {
std::atomic<ConnectionEndHook> connection_end_hook{nullptr};
}  // namespace

void connection_end_hook_set(ConnectionEndHook hook) {
    connection_end_hook = hook;
}

CONNECTION_T::~CONNECTION_T() {
    if (ConnectionEndHook hook = connection_end_hook.load()) hook(this);
}

CONNECTION_T *connection_new() {
    return new CONNECTION_T;
}

void connection_free(CONNECTION_T *connection) {
    if (!connection) return;
    if (global && global->serverpool) {
        // Private upstream sockets are pooled under the client id; pool_owner
        // is reset with every request, so it alone would miss the ones an
        // earlier request of this connection left.
        global->serverpool->CloseMyTunnel(static_cast<int>(connection->client_id));
        if (connection->req.pool_owner != static_cast<int>(connection->client_id))
            global->serverpool->CloseMyTunnel(connection->req.pool_owner);
    }
    // The sockets are owned members; a caller that still wants them has
    // taken them out.
    delete connection;
}

void net_close(CONNECTION_T *connection) {
    performance_count(&PerformanceLog::set_connections_closed, 1);
    if (!connection) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", connection->ip.c_str(),
           connection->requests);
    connection->client.reset();
    connection_free(connection);
}
