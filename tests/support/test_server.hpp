// A scripted HTTP/1.1 server inside the test process, on 127.0.0.1 at a free
// port. It records every request it gets and answers each with the Reply that
// the handler returns: any status and headers (repeated names and raw bytes
// included), a body framed by Content-Length, chunked or ended by closing,
// sent in pieces with pauses, left unfinished (silent) or cut off by closing
// the socket. Pauses and silences end early when the client goes away or the
// server stops, so a test never waits them out.
//
//     TestServer server([](const RecordedRequest& r) {
//       return r.target == "/v1/models" ? Reply::text(200, R"({"data":[]})") : Reply::text(404, "");
//     });
//     ... request server.url("/v1/models") ...
//     EXPECT_EQ(server.requests().at(0).header("x-api-key"), "test-key");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velloran::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line: path and query
  HeaderPairs headers;  // as received, in order
  std::string body;     // de-chunked

  // The first value of a header, name in any letter case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// Long enough to stand for "never"; such waits end with the client or the server.
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

struct Reply {
  enum class Framing { content_length, chunked, until_close };
  enum class End {
    complete,  // the body ends properly
    silent,    // after the pieces nothing more is sent; the connection stays open
    cut,       // after the pieces the socket is closed with the body unfinished
  };

  int status = 200;
  std::string reason;             // empty: the standard phrase
  HeaderPairs headers;            // sent verbatim, in order
  std::vector<std::string> body;  // pieces, each written at once (one chunk when chunked)
  // The pieces are sent this many times over, for bodies too large to hold.
  std::size_t repeat = 1;
  Framing framing = Framing::content_length;
  // The Content-Length to declare; default the size of all pieces, or more
  // than that when the body is cut.
  std::optional<std::size_t> declared_length;
  std::chrono::milliseconds head_delay{0};   // kForever: the head never comes
  std::chrono::milliseconds piece_delay{0};  // before each piece
  End end = End::complete;
  // Sent verbatim in place of everything above; the connection is then closed.
  std::optional<std::string> raw;

  static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply redirect(int status, std::string location);
  // The same as real servers send it: the head alone, then a small HTML body
  // in two pieces, each after a pause, so that no read takes the head and
  // the body's end together.
  static Reply redirect_apart(int status, std::string location);
  // A chunked 200 whose pieces come `delay` apart.
  static Reply chunks(std::vector<std::string> pieces, std::chrono::milliseconds delay = {});
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class TestServer {
 public:
  // Without a handler every request gets an empty 404.
  explicit TestServer(Handler handler = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void set_handler(Handler handler);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the client has closed `n` connections while the server was
  // still answering them (pausing, silent or sending).
  bool wait_for_client_closes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes every connection and joins the threads; the destructor does it too.
  void stop();

 private:
  void accept_loop();
  void serve(int fd);
  // Sleeps for `d`; false when the client left or the server is stopping.
  bool pause(int fd, std::chrono::milliseconds d);
  bool write_all(int fd, std::string_view data);
  std::optional<RecordedRequest> read_request(int fd, std::string& buffer);
  bool read_more(int fd, std::string& buffer);
  // A HEAD request (`head_only`) gets the head alone.
  void answer(int fd, const Reply& reply, bool head_only, bool& keep_open);

  int listener_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::size_t client_closes_ = 0;
  bool stopping_ = false;

  std::vector<int> open_fds_;  // shut down on stop, to unblock a pending send

  std::thread acceptor_;
  std::list<std::thread> connections_;
};

}  // namespace velloran::testing
