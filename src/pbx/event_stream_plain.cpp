// The event stream over plain TCP.
#include "pbx/event_session.hpp"

namespace pbx::detail {

asio::awaitable<std::string> streamPlain(beast::tcp_stream tcp, const Session& s) {
  websocket::stream<beast::tcp_stream> ws(std::move(tcp));
  co_return co_await runSession(ws, s);
}

}  // namespace pbx::detail
