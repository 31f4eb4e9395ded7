#pragma once
// Stopping on SIGTERM or SIGINT: no new connections, the requests in progress answered (for at
// most 10 seconds), the event stream closed with a close frame, what waits to be written kept,
// one log line when the stop begins and one when it ends. Calls in progress are left to the PBX. A
// second signal ends the process at once.
#include <boost/asio/io_context.hpp>
#include <functional>

namespace api {
class HTTPServer;
}
namespace pbx {
class StreamStop;
}
namespace notify {
class Notifier;
}

namespace cli {

// Waits for the first SIGTERM or SIGINT, then stops server and stream in that order, calls flush
// (when given) and then done. streamEnded tells whether the event stream's task has ended. The
// status callbacks, when given, start no attempt once the stop begins; those under way share the
// requests' grace, and the number of messages left is logged.
void stopOnSignal(boost::asio::io_context& ioc, api::HTTPServer& server, pbx::StreamStop& stream,
                  std::function<bool()> streamEnded, notify::Notifier* callbacks,
                  std::function<void()> flush, std::function<void()> done);

}  // namespace cli
