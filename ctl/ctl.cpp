#include "ctl.h"

#include <fmt/format.h>

#include <array>

#include "core/json_stream.h"
#include "core/utf8.h"

namespace ctl {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxEventBytes = 1 << 20;

// While one read or write of a connection runs, the end of ctx cuts it short
// through a deadline already past. Done() ends that and clears the deadline:
// a context that ends just after must not cut what follows on the connection.
class CutShort {
 public:
  enum Which { Read, Write };
  CutShort(const core::Context& ctx, const std::shared_ptr<winio::Conn>& conn, Which which)
      : conn_(conn), which_(which), state_(std::make_shared<State>()) {
    wake_ = core::AfterFunc(ctx, [state = state_, weak = std::weak_ptr<winio::Conn>(conn), which] {
      std::lock_guard lock(state->mu);
      auto c = weak.lock();
      if (state->on && c) set(*c, which, winio::Clock::time_point(winio::Clock::duration(1)));
    });
  }
  ~CutShort() { Done(); }
  CutShort(const CutShort&) = delete;
  CutShort& operator=(const CutShort&) = delete;

  void Done() {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->on) return;
      state_->on = false;
      set(*conn_, which_, winio::Clock::time_point());
    }
    wake_.Stop();
  }

 private:
  struct State {
    core::Mutex mu;
    bool on = true;
  };
  static void set(winio::Conn& c, Which which, winio::Clock::time_point t) {
    if (which == Read) {
      c.SetReadDeadline(t);
    } else {
      c.SetWriteDeadline(t);
    }
  }
  const std::shared_ptr<winio::Conn> conn_;
  const Which which_;
  const std::shared_ptr<State> state_;
  core::AfterFuncHandle wake_;
};

core::Error fieldError(std::string_view field, std::string_view want, const json& got) {
  return core::NewError(
      fmt::format("cannot fill field {}: want {}, got {}", field, want, got.type_name()));
}

// A field's value; a null one counts as absent, so the field keeps its value.
const json* fieldValue(const json& obj, std::string_view field) {
  const json* v = core::FindKey(obj, field);
  return v == nullptr || v->is_null() ? nullptr : v;
}

core::Result<void> fillStrings(const json& obj, std::string_view field,
                               std::vector<std::string>& out) {
  const json* v = fieldValue(obj, field);
  if (v == nullptr) return {};
  if (!v->is_array()) return core::Fail(fieldError(field, "list of text", *v));
  std::vector<std::string> list;
  for (const json& item : *v) {
    if (!item.is_string()) return core::Fail(fieldError(field, "list of text", *v));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

core::Result<void> requireObject(const json& value, std::string_view record) {
  if (value.is_object()) return {};
  return core::Fail(
      core::NewError(fmt::format("cannot fill {} from {}", record, value.type_name())));
}

}  // namespace

std::string Event::Bytes() const {
  // Keys in this order, all three always present.
  std::string out = "{\"name\":";
  try {
    out += json(Name).dump();
    out += ",\"data\":";
    out += Data.dump();
    out += ",\"reply\":";
    out += Reply ? "true" : "false";
  } catch (const json::exception&) {
    // Text that is not UTF-8 cannot go on the wire.
    return {};
  }
  out += "}\n";
  return out;
}

json StartRequest::ToJson() const {
  return json{{"DOH", DOH}, {"UDP", UDP}};
}

core::Result<void> StartRequest::FillFrom(const json& value) {
  if (value.is_null()) return {};
  if (auto ok = requireObject(value, "StartRequest"); !ok) return ok;
  StartRequest filled = *this;
  if (auto r = fillStrings(value, "DOH", filled.DOH); !r) return r;
  if (auto r = fillStrings(value, "UDP", filled.UDP); !r) return r;
  *this = std::move(filled);
  return {};
}

core::Result<void> StartResponse::FillFrom(const json& value) {
  if (value.is_null()) return {};
  if (auto ok = requireObject(value, "StartResponse"); !ok) return ok;
  StartResponse filled = *this;
  if (const json* v = fieldValue(value, "OK")) {
    if (!v->is_boolean()) return core::Fail(fieldError("OK", "boolean", *v));
    filled.OK = v->get<bool>();
  }
  if (const json* v = fieldValue(value, "Err")) {
    if (!v->is_string()) return core::Fail(fieldError("Err", "text", *v));
    filled.Err = v->get<std::string>();
  }
  *this = std::move(filled);
  return {};
}

core::Result<Event> DecodeEvent(const json& value) {
  // A null event is an empty one: no name, no reply, so nobody takes it.
  if (value.is_null()) return Event{};
  if (!value.is_object()) {
    return core::Fail(core::NewError(fmt::format("event is {}, not an object", value.type_name())));
  }
  Event event;
  if (const json* v = fieldValue(value, "name")) {
    if (!v->is_string()) return core::Fail(fieldError("name", "text", *v));
    event.Name = v->get<std::string>();
  }
  if (const json* v = core::FindKey(value, "data")) event.Data = *v;
  if (const json* v = fieldValue(value, "reply")) {
    if (!v->is_boolean()) return core::Fail(fieldError("reply", "boolean", *v));
    event.Reply = v->get<bool>();
  }
  return event;
}

Client::Client(std::unique_ptr<winio::Conn> conn, core::ThreadPool* pool)
    : conn_(std::move(conn)), pool_(pool), scanner_(kMaxEventBytes) {
  if (!kFirstReplyReadHere) startReader();
}

Client::~Client() {
  conn_->Close();
  {
    std::unique_lock lock(hand_->mu);
    hand_->cv.wait(lock, [&] { return hand_->readerDone; });
  }
  if (reader_.joinable()) reader_.join();
}

void Client::startReader() {
  {
    std::lock_guard lock(hand_->mu);
    // A request reading its own reply starts it when it is done.
    if (hand_->readerStarted || hand_->ended || hand_->readingHere) return;
    hand_->readerStarted = true;
    hand_->readerDone = false;
  }
  // Its own handle on the hand-over: the client may be gone as soon as the
  // reader says it is done.
  auto run = [this, hand = hand_] {
    readLoop();
    std::lock_guard lock(hand->mu);
    hand->readerDone = true;
    hand->cv.notify_all();
  };
  if (pool_ == nullptr || !pool_->Go(run)) reader_ = std::thread(run);
}

void Client::end() {
  {
    std::lock_guard lock(hand_->mu);
    hand_->ended = true;
  }
  hand_->cv.notify_all();
}

bool Client::Ended() const {
  std::lock_guard lock(hand_->mu);
  return hand_->ended;
}

bool Client::WaitEnded(const core::Context& ctx) {
  // Only the reader sees the end while no request waits.
  startReader();
  auto wake = core::AfterFunc(ctx, [hand = hand_] {
    std::lock_guard lock(hand->mu);
    hand->cv.notify_all();
  });
  bool ended;
  {
    std::unique_lock lock(hand_->mu);
    hand_->cv.wait(lock, [&] { return hand_->ended || ctx.Done(); });
    ended = hand_->ended;
  }
  wake.Stop();
  return ended;
}

core::Result<std::optional<Event>> Client::nextEvent() {
  auto next = scanner_.Next();
  if (!next) return core::Fail("event too large");
  if (!next->has_value()) return std::optional<Event>{};
  // Text that is not UTF-8 is read with replacement characters rather than
  // refused: the agent's refusal text still reaches the user.
  json value = json::parse(core::ToValidUtf8(**next), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::Fail("malformed json");
  auto event = DecodeEvent(value);
  if (!event) return core::Fail(event.error());
  return std::optional<Event>{std::move(*event)};
}

void Client::readLoop() {
  std::array<char, 4096> buf;
  for (;;) {
    // What the first request's read left comes first.
    bool bad = false;
    for (;;) {
      auto event = nextEvent();
      if (!event) {
        bad = true;
        break;
      }
      if (!event->has_value()) break;
      if (!(*event)->Reply) continue;
      // Only a request already waiting gets it; anything else is dropped.
      std::lock_guard lock(hand_->mu);
      if (hand_->waitingFor && *hand_->waitingFor == (*event)->Name && !hand_->reply) {
        hand_->reply = std::move((*event)->Data);
        hand_->cv.notify_all();
      }
    }
    if (bad) break;
    auto r = conn_->Read(buf);
    if (r.n > 0) scanner_.Append(std::string_view(buf.data(), r.n));
    if (r.err) {
      // Whole events that came with the end are still taken.
      if (r.n > 0) continue;
      break;
    }
  }
  conn_->Close();
  end();
}

core::Result<json> Client::readReply(const core::Context& ctx, const std::string& name) {
  // The context's end cuts the read short; only while this read runs, so
  // that the reader after it is not cut.
  CutShort cut(ctx, conn_, CutShort::Read);
  std::array<char, 4096> buf;
  core::Result<json> result = core::Fail("control connection closed before the reply");
  bool connectionEnded = false;
  for (bool done = false; !done;) {
    for (;;) {
      auto event = nextEvent();
      if (!event) {
        connectionEnded = true;
        done = true;
        break;
      }
      if (!event->has_value()) break;
      // Only this request's reply; anything else is dropped.
      if ((*event)->Reply && (*event)->Name == name) {
        result = std::move((*event)->Data);
        done = true;
        break;
      }
    }
    if (done) break;
    auto r = conn_->Read(buf);
    if (r.n > 0) scanner_.Append(std::string_view(buf.data(), r.n));
    if (!r.err || r.n > 0) continue;
    if (auto err = ctx.Err(); err && core::Is(*r.err, core::Timeout())) {
      // Given up by its caller: the connection goes on.
      result = core::Fail(*err);
    } else {
      connectionEnded = true;
    }
    break;
  }
  cut.Done();
  if (connectionEnded) {
    conn_->Close();
    end();
  }
  return result;
}

core::Result<json> Client::Send(const core::Context& ctx, const Event& event) {
  std::lock_guard one(sendMu_);
  // A request whose caller has already given up is not sent at all.
  if (auto err = ctx.Err()) return core::Fail(*err);
  Handover& h = *hand_;
  std::string bytes = event.Bytes();
  bool readHere;
  {
    // Waiting starts before the write, so a quick reply is not lost.
    std::lock_guard lock(h.mu);
    readHere = !h.readerStarted && !h.ended;
    h.readingHere = readHere;
    h.waitingFor = event.Name;
    h.reply.reset();
  }
  auto stopWaiting = [&h] {
    h.waitingFor.reset();
    h.reply.reset();
  };
  if (bytes.empty()) {
    std::lock_guard lock(h.mu);
    stopWaiting();
    return core::Fail("event cannot be encoded");
  }
  // An agent that stops reading must not hold the request past its context:
  // the context's end cuts the write short.
  CutShort cut(ctx, conn_, CutShort::Write);
  auto written = conn_->Write(bytes);
  cut.Done();
  if (written.err) {
    {
      std::lock_guard lock(h.mu);
      stopWaiting();
      h.readingHere = false;
    }
    if (readHere) startReader();
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Fail(*written.err);
  }
  if (readHere) {
    core::Result<json> result = readReply(ctx, event.Name);
    {
      std::lock_guard lock(h.mu);
      stopWaiting();
      h.readingHere = false;
    }
    startReader();
    return result;
  }
  auto wake = core::AfterFunc(ctx, [hand = hand_] {
    std::lock_guard lock(hand->mu);
    hand->cv.notify_all();
  });
  std::unique_lock lock(h.mu);
  h.cv.wait(lock, [&] { return h.reply.has_value() || h.ended || ctx.Done(); });
  core::Result<json> result = core::Fail("control connection closed before the reply");
  if (h.reply) {
    result = std::move(*h.reply);
  } else if (auto err = ctx.Err(); err && !h.ended) {
    result = core::Fail(*err);
  }
  stopWaiting();
  lock.unlock();
  wake.Stop();
  return result;
}

core::Result<void> Client::Close() {
  conn_->Close();
  return {};
}

core::Result<std::unique_ptr<Client>> Dial(const std::string& name, core::ThreadPool* pool) {
  auto conn = winio::DialPipe(PipePath(name));
  if (!conn) return core::Fail(conn.error());
  return std::make_unique<Client>(std::move(*conn), pool);
}

}  // namespace ctl
