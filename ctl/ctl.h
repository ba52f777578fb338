// The client side of the DNS agent's control channel: JSON events, one per
// line, over the agent's pipe; a request is paired with the agent's reply of
// the same name.
//
//   auto client = ctl::Dial("tavrindns-ctl");
//   ctl::StartRequest req{.DOH = {...}, .UDP = {...}};
//   auto data = (*client)->Send(ctx, {.Name = "start", .Data = req.ToJson()});
//   ctl::StartResponse resp;
//   if (data) resp.FillFrom(*data);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json_stream.h"
#include "core/sync.h"
#include "core/thread_pool.h"
#include "pipe/pipe.h"

namespace ctl {

namespace core = tavrin::core;

struct Event {
  std::string Name;
  nlohmann::json Data;  // null when there is no payload
  bool Reply = false;

  // {"name":…,"data":…,"reply":…} and a line feed; empty when it cannot be encoded.
  std::string Bytes() const;
};

// The payload of the "start" request.
struct StartRequest {
  std::vector<std::string> DOH;
  std::vector<std::string> UDP;

  nlohmann::json ToJson() const;
  // Null leaves the record as it is; otherwise an object whose keys match the
  // fields exactly or without regard to case, with values of the fields' types.
  core::Result<void> FillFrom(const nlohmann::json& value);
};

// The payload of the agent's reply to "start".
struct StartResponse {
  bool OK = false;
  std::string Err;

  core::Result<void> FillFrom(const nlohmann::json& value);
};

// Decodes one event as the reader does: keys without regard to case, unknown
// keys ignored, a value of the wrong type an error.
core::Result<Event> DecodeEvent(const nlohmann::json& value);

// Whether a connection's first request reads its reply itself, on its
// caller's thread, before the reader task starts: where a read wakes the
// reading thread straight from the agent's write (Linux), that saves the
// hand-overs from the reader to the request; where every completion comes
// through the transport's worker anyway (Windows), the reader's read, issued
// as the connection opens, is one system call fewer after the request.
extern const bool kFirstReplyReadHere;

// One open control connection and its reader task: on `pool` when one is
// given (and open), else on a thread of its own. The reader starts with the
// connection, or (kFirstReplyReadHere) once the first request has its reply
// or something waits for the connection's end.
class Client {
 public:
  explicit Client(std::unique_ptr<winio::Conn> conn, core::ThreadPool* pool = nullptr);
  // Closes and waits for the reader.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the event and waits for the agent's reply of the same name: its
  // data. Ends early with the connection's end or ctx's. One request at a time.
  core::Result<nlohmann::json> Send(const core::Context& ctx, const Event& event);

  // Closes the connection; the reader ends with its next read.
  core::Result<void> Close();

  // True once the connection has ended (closed, the agent gone, bad input);
  // before the first request or wait, a close by the agent is not yet seen.
  bool Ended() const;
  // Blocks until the connection ends or ctx does; true when the connection ended.
  bool WaitEnded(const core::Context& ctx);

 private:
  void readLoop();
  void end();
  // The next whole event of what has been read; nullopt when more bytes are
  // needed; an error for input that ends the connection.
  core::Result<std::optional<Event>> nextEvent();
  // Reads on this thread until the reply to `name` (its data), the end of
  // ctx (its error, the connection kept) or of the connection.
  core::Result<nlohmann::json> readReply(const core::Context& ctx, const std::string& name);
  // Starts the reader task unless it runs or the connection has ended.
  void startReader();

  // Shared with the context callback that cuts a write short.
  std::shared_ptr<winio::Conn> conn_;
  core::ThreadPool* const pool_;
  core::Mutex sendMu_;  // one request at a time
  // What has been read and not yet taken: by the first request's own read,
  // then by the reader task, which starts after it.
  core::JsonValueScanner scanner_;

  // The hand-over from the reader to the waiting request. Shared, so that a
  // context's wake-up that comes late never touches a destroyed client.
  struct Handover {
    core::Mutex mu;
    core::CondVar cv;
    std::optional<std::string> waitingFor;
    std::optional<nlohmann::json> reply;
    bool ended = false;
    bool readerStarted = false;
    bool readingHere = false;  // a request reads its own reply
    bool readerDone = true;    // no reader task runs, or it has left the client alone
  };
  std::shared_ptr<Handover> hand_ = std::make_shared<Handover>();

  std::thread reader_;  // when no pool runs the reader
};

// The agent's pipe path for a name: \\.\pipe\NAME on Windows; on Linux the
// socket of a per-user agent, $XDG_RUNTIME_DIR/NAME, when it exists, else the
// system agent's /run/NAME when that does; without that variable, /run/NAME.
std::string PipePath(const std::string& name);

// Opens the agent's pipe (2 s of busy-retry at most) and starts the reader,
// on `pool` when one is given.
core::Result<std::unique_ptr<Client>> Dial(const std::string& name,
                                           core::ThreadPool* pool = nullptr);

}  // namespace ctl
