// A window's rules, whatever the desktop: shown once its page first loaded,
// hidden and shown again with the same page, made anew at its start URL after
// the system closed it; the page protocol and its origin rule; navigation.
#include <cxxabi.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/stacktrace.h"
#include "loomview/core.h"

namespace loomview::detail {

namespace {

std::optional<Edge> parseEdge(std::string_view name) {
  static constexpr std::pair<std::string_view, Edge> kEdges[] = {
      {"n", Edge::North},      {"s", Edge::South},      {"e", Edge::East},
      {"w", Edge::West},       {"ne", Edge::NorthEast}, {"nw", Edge::NorthWest},
      {"se", Edge::SouthEast}, {"sw", Edge::SouthWest},
  };
  for (const auto& [text, edge] : kEdges) {
    if (text == name) return edge;
  }
  return std::nullopt;
}

}  // namespace

WindowImpl::WindowImpl(std::weak_ptr<Core> core, WebviewWindowOptions options)
    : core_(std::move(core)), options_(std::move(options)), startHidden_(options_.Hidden) {}

WindowImpl::~WindowImpl() = default;

void WindowImpl::Show() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  bool ran = core->IfRunning([this] {
    if (!native_) {
      startHidden_ = false;
      Create();
      return;
    }
    if (loaded_) native_->Present();
    startHidden_ = false;
  });
  if (!ran) {
    std::lock_guard lock(core->mu);
    if (core->phase == Core::Phase::Before) startHidden_ = false;
  }
}

void WindowImpl::Hide() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  bool ran = core->IfRunning([this] {
    startHidden_ = true;
    if (native_) native_->Hide();
  });
  if (!ran) {
    std::lock_guard lock(core->mu);
    if (core->phase == Core::Phase::Before) startHidden_ = true;
  }
}

void WindowImpl::Close() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  core->IfRunning([this, &core] {
    if (!native_) return;
    Destroy();
    core->WindowClosed();
  });
}

void WindowImpl::Create() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core || native_) return;
  ++generation_;
  loaded_ = false;
  std::string url = internal::StartUrl(options_.URL, core->backend->Origin());
  native_ = core->backend->NewWindow(options_, url, *this);
  if (!native_) {
    core->logger.Error("window not created", {{"window", options_.Name}});
    return;
  }
  core->logger.Debug("window created", {{"window", options_.Name}, {"url", url}});
}

void WindowImpl::Destroy() {
  if (!native_) return;
  native_.reset();
  visible_ = false;
  loaded_ = false;
  if (std::shared_ptr<Core> core = core_.lock()) {
    core->logger.Debug("window destroyed", {{"window", options_.Name}});
  }
}

void WindowImpl::Send(std::uint64_t generation, const nlohmann::json& message) {
  if (!native_ || generation != generation_) return;
  // Everything non-ASCII escaped: U+2028/9 ended string literals in older
  // engines, and the text stays plain for any transport.
  native_->Deliver(message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

void WindowImpl::Loaded(std::string_view url) {
  std::shared_ptr<Core> core = core_.lock();
  if (!native_) return;
  if (core) {
    core->logger.Debug("page loaded", {{"window", options_.Name}, {"url", std::string(url)}});
  }
  if (loaded_) return;
  loaded_ = true;
  if (!startHidden_) native_->Show();
}

void WindowImpl::VisibilityChanged(bool visible) {
  visible_ = visible;
}

void WindowImpl::ClosedBySystem() {
  std::shared_ptr<Core> core = core_.lock();
  Destroy();
  if (core) core->WindowClosed();
}

bool WindowImpl::MayNavigate(std::string_view target, bool newWindow) {
  std::shared_ptr<Core> core = core_.lock();
  std::string_view origin = core ? core->backend->Origin() : internal::kOrigin;
  bool inside =
      internal::IsAppOrigin(target, origin) || target == "about:blank" || target == "about:srcdoc";
  if (!newWindow && inside) return true;
  if (!core) return false;
  std::string uri(target);
  core->logger.Info("navigation refused",
                    {{"window", options_.Name}, {"url", uri}, {"new_window", newWindow}});
  // A link of the app's own origin that asks for a new window stays refused;
  // anything else goes to the desktop, which takes only http, https and mailto.
  if (!inside) (void)core->OpenUrlOnUi(uri);
  return false;
}

void WindowImpl::PageMessage(std::string_view text, std::string_view pageUrl) {
  std::shared_ptr<Core> core = core_.lock();
  if (!core || !native_) return;
  if (pageUrl.empty() || !internal::IsAppOrigin(pageUrl, core->backend->Origin())) {
    core->logger.Warn("message from a foreign page ignored",
                      {{"window", options_.Name}, {"url", std::string(pageUrl)}});
    return;
  }
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    core->logger.Warn("malformed page message", {{"window", options_.Name}});
    return;
  }
  const std::string kind = message["kind"];
  if (kind == "call") {
    handleCall(core, message);
  } else if (kind == "emit" && message.contains("name") && message["name"].is_string()) {
    core->Dispatch(CustomEvent{.Name = message["name"].get<std::string>(),
                               .Data = message.value("data", nlohmann::json()),
                               .Sender = options_.Name});
  } else if (kind == "openURL" && message.contains("url") && message["url"].is_string()) {
    (void)core->OpenUrlOnUi(message["url"].get<std::string>());
  } else if (kind == "drag") {
    native_->BeginDrag();
  } else if (kind == "resize" && message.contains("edge") && message["edge"].is_string()) {
    std::optional<Edge> edge = parseEdge(message["edge"].get<std::string>());
    if (edge && options_.Frameless && !options_.DisableResize) native_->BeginResize(*edge);
  } else {
    core->logger.Warn("unknown page message", {{"window", options_.Name}, {"kind", kind}});
  }
}

void WindowImpl::handleCall(const std::shared_ptr<Core>& core, const nlohmann::json& message) {
  if (!message.contains("id") || !message["id"].is_number_integer()) {
    core->logger.Warn("page call without an id", {{"window", options_.Name}});
    return;
  }
  std::int64_t id = message["id"];
  std::string name = message.value("name", "");
  nlohmann::json args = message.value("args", nlohmann::json::array());
  std::uint64_t generation = generation_;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  auto deliver = [core, weak, generation, id](nlohmann::json reply) {
    reply["kind"] = "result";
    reply["id"] = id;
    core->Post([weak, generation, reply = std::move(reply)] {
      if (std::shared_ptr<WindowImpl> window = weak.lock()) window->Send(generation, reply);
    });
  };

  auto found = core->operations.find(name);
  if (found == core->operations.end()) {
    core->logger.Error("call of an unknown operation", {{"window", options_.Name}, {"call", name}});
    deliver({{"error", "unknown operation " + name}});
    return;
  }
  if (!args.is_array()) {
    core->logger.Error("call with malformed arguments",
                       {{"window", options_.Name}, {"call", name}});
    deliver({{"error", "malformed arguments for " + name}});
    return;
  }
  const Operation* op = found->second;
  core->Go("call " + name, [core, op, name, args = std::move(args), deliver] {
    nlohmann::json reply;
    try {
      core::Result<nlohmann::json> result = (*op)(args);
      if (result) {
        reply["result"] = std::move(*result);
      } else {
        reply["error"] = result.error().Message();
        core->logger.Debug("call failed", {{"call", name}, {"error", result.error().Message()}});
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::string trace = core::CaughtStackTrace();
      std::string what;
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      core->logger.Error("panic in call " + name, {{"panic", what}, {"stacktrace", trace}});
      reply["error"] = "panic in " + name + ": " + what;
    }
    deliver(std::move(reply));
  });
}

}  // namespace loomview::detail
