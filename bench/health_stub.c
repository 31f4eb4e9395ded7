/* The scale of a start-up: the least a server can do before its first answer. It listens on
 * API_PORT (all addresses, as the service does) and answers every request on a connection with
 * 200 and {"status":"ok"}, one request per connection. bench/startup.sh times it beside the
 * service with the same probe.
 *
 *   API_PORT=18080 health_stub
 */
#define _GNU_SOURCE /* accept4 */
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  const char* port = getenv("API_PORT");
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in6 addr = {.sin6_family = AF_INET6,
                              .sin6_port = htons((unsigned short)atoi(port ? port : "8000"))};
  if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 128) != 0) return 1;
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
      "Connection: close\r\n\r\n{\"status\":\"ok\"}";
  for (;;) {
    int c = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[4096];
    if (read(c, buf, sizeof buf) > 0) (void)!write(c, answer, sizeof answer - 1);
    close(c);
  }
}
