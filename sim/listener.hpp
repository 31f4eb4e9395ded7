#pragma once
// The simulator's listening socket, with the reason when it cannot be opened: whether the
// address belongs to another machine or is taken tells a caller that a PBX may be there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

struct Listener {
  enum class Failure { none, elsewhere, taken, other };
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // listening, when opened
  Failure failure = Failure::none;
  std::string error;  // what went wrong, when it did
};

// Listens on host (an address or a name; the first of its addresses that can be bound) and
// port (0: any free port).
Listener openListener(const boost::asio::any_io_executor& executor, const std::string& host,
                      std::uint16_t port);

}  // namespace sim
