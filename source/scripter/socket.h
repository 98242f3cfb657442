// Socket: TCP client connections and a small server for scripts.
//
// An instance holds its current socket (-1 when closed) and, once `server_open` ran, a server
// record: the listener and the accepted clients that `server_stat` watches. Every socket an
// instance opened is closed when the instance dies. Connecting, each receive and each send are
// bounded by the network time-outs, so a silent peer cannot hang the page.
#ifndef ORV_SCRIPTER_SOCKET_H
#define ORV_SCRIPTER_SOCKET_H

#include "scripter/incclass.h"

namespace orv {

// At most this many sockets (the listener included) are watched by server_stat.
inline constexpr size_t k_watch_limit = 4096;
// The receive size of `get` when none (or less than 1) is given, and the largest accepted.
inline constexpr int32_t k_socket_read_default = 8192;
inline constexpr int32_t k_socket_read_max = 16 << 20;

extern const builtin k_socket_members[];
void* socket_construct(Equipment* instance, argument* args);
void socket_release(void* native);

}  // namespace orv

#endif
