#pragma once
// SIGHUP: what the service reads again while it runs (the API's TLS certificate and key), each
// signal in turn, for the life of the process.
#include <boost/asio/io_context.hpp>
#include <functional>

namespace cli {

// Calls reload on the event loop at every SIGHUP. Without it a SIGHUP would end the process.
void reloadOnHangup(boost::asio::io_context& ioc, std::function<void()> reload);

}  // namespace cli
