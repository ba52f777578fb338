#include "fake_desktop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

namespace loomview {

namespace test {

namespace {

std::atomic<FakeDesktop*> last{nullptr};

}  // namespace

FakeWindow::FakeWindow(FakeDesktop& desktop, WebviewWindowOptions, std::string u,
                       detail::WindowEvents& e)
    : url(std::move(u)), events(e), desktop_(desktop) {
  desktop_.windows.push_back(this);
  ++desktop_.windowsMade;
  desktop_.Note("window made " + url);
}

FakeWindow::~FakeWindow() {
  std::erase(desktop_.windows, this);
  desktop_.Note("window gone");
}

void FakeWindow::show_impl() {
  shown = true;
  desktop_.Note("window shown");
  events.VisibilityChanged(true);
}

void FakeWindow::hide_impl() {
  shown = false;
  desktop_.Note("window hidden");
  events.VisibilityChanged(false);
}

void FakeWindow::present_impl() {
  ++presented;
  show_impl();
}

void FakeWindow::deliver_impl(const std::string& json) {
  delivered.push_back(nlohmann::json::parse(json));
}

FakeTray::FakeTray(FakeDesktop& desktop) : desktop_(desktop) {
  desktop_.trays.push_back(this);
  desktop_.Note("tray made");
}

FakeTray::~FakeTray() {
  std::erase(desktop_.trays, this);
  desktop_.Note("tray gone");
}

bool FakeTray::set_image_impl(std::string_view png) {
  image = png;
  ++imageChanges;
  return true;
}

FakeDesktop::FakeDesktop(detail::BackendHost& h) : host(h) {
  last = this;
}

FakeDesktop::~FakeDesktop() {
  FakeDesktop* self = this;
  last.compare_exchange_strong(self, nullptr);
}

FakeDesktop& FakeDesktop::Last() {
  FakeDesktop* desktop = last;
  if (!desktop) throw std::logic_error("no application was made");
  return *desktop;
}

void FakeDesktop::Note(const std::string& line) {
  std::lock_guard lock(mu_);
  journal_.push_back(line);
}

std::vector<std::string> FakeDesktop::Journal() const {
  std::lock_guard lock(mu_);
  return journal_;
}

core::Result<void> FakeDesktop::open_impl() {
  if (!openError.empty()) return core::Fail(openError);
  return {};
}

void FakeDesktop::wake_impl() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  loop_.push_back([this] { host.Drain(); });
  changed_.notify_all();
}

void FakeDesktop::run_impl() {
  std::unique_lock lock(mu_);
  running_ = true;
  changed_.notify_all();
  while (!quit_) {
    changed_.wait(lock, [&] { return quit_ || !loop_.empty(); });
    while (!loop_.empty()) {
      std::function<void()> fn = std::move(loop_.front());
      loop_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  running_ = false;
  ended_ = true;
  loop_.clear();
  changed_.notify_all();
}

void FakeDesktop::quit_impl() {
  Note("loop quit");
  std::lock_guard lock(mu_);
  quit_ = true;
  changed_.notify_all();
}

bool FakeDesktop::WaitRunning() {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ || ended_; }) &&
         running_;
}

bool FakeDesktop::OnUi(const std::function<void()>& fn) {
  bool done = false;
  std::unique_lock lock(mu_);
  if (!running_) return false;
  loop_.push_back([&] {
    fn();
    std::lock_guard inner(mu_);
    done = true;
    changed_.notify_all();
  });
  changed_.notify_all();
  changed_.wait(lock, [&] { return done || ended_; });
  return done;
}

std::unique_ptr<detail::NativeWindow> FakeDesktop::new_window_impl(
    const WebviewWindowOptions& options, const std::string& url, detail::WindowEvents& events) {
  return std::make_unique<FakeWindow>(*this, options, url, events);
}

std::unique_ptr<detail::NativeTray> FakeDesktop::new_tray_impl() {
  return std::make_unique<FakeTray>(*this);
}

core::Result<void> FakeDesktop::open_url_impl(const std::string& url) {
  opened.push_back(url);
  if (browserFails) return core::Fail("no browser");
  return {};
}

}  // namespace test

std::unique_ptr<detail::Backend> detail::NewBackend(BackendHost& host) {
  return std::make_unique<test::FakeDesktop>(host);
}

}  // namespace loomview
