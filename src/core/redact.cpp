#include "core/redact.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tavrin::core {

namespace {

struct Secrets {
  std::shared_mutex mu;
  std::vector<std::string> list;
  std::atomic<bool> any{false};
};

Secrets& secrets() {
  static Secrets* s = new Secrets();  // used while the process ends
  return *s;
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Where a URL that starts its authority at `from` ends: at white space, a
// quote or the text's end.
std::size_t urlEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
        c == '>' || c == '`') {
      break;
    }
    ++i;
  }
  return i;
}

bool hasUrlSecret(std::string_view text) {
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    std::size_t start = at + 3, end = urlEnd(text, start);
    std::string_view url = text.substr(start, end - start);
    std::size_t slash = url.find_first_of("/?#");
    if (url.substr(0, slash).find('@') != std::string_view::npos) return true;
    std::size_t query = url.find('?');
    if (query != std::string_view::npos && query + 1 < url.size() && url[query + 1] != '#') {
      return true;
    }
  }
  return false;
}

void redactUrls(std::string_view text, std::string& out) {
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    std::size_t start = at + 3, end = urlEnd(text, start);
    std::string_view url = text.substr(start, end - start);
    out.append(text.substr(copied, start - copied));
    std::size_t authorityEnd = std::min(url.find_first_of("/?#"), url.size());
    std::size_t userEnd = url.substr(0, authorityEnd).rfind('@');
    std::size_t i = 0;
    if (userEnd != std::string_view::npos) {
      out.append(kRedacted).push_back('@');
      i = userEnd + 1;
    }
    std::size_t query = url.find('?', i);
    if (query == std::string_view::npos) {
      out.append(url.substr(i));
    } else {
      out.append(url.substr(i, query + 1 - i));
      std::size_t fragment = url.find('#', query);
      if (fragment != query + 1) out.append(kRedacted);
      if (fragment != std::string_view::npos) out.append(url.substr(fragment));
    }
    copied = end;
    at = end > 3 ? end - 3 : end;
  }
  out.append(text.substr(copied));
}

}  // namespace

void RegisterSecret(std::string secret) {
  if (secret.empty()) return;
  Secrets& s = secrets();
  std::unique_lock lock(s.mu);
  if (std::find(s.list.begin(), s.list.end(), secret) == s.list.end()) {
    s.list.push_back(std::move(secret));
  }
  // Longest first, so that a secret containing another is hidden whole.
  std::sort(s.list.begin(), s.list.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  s.any.store(true);
}

void ForgetSecret(const std::string& secret) {
  Secrets& s = secrets();
  std::unique_lock lock(s.mu);
  std::erase(s.list, secret);
  s.any.store(!s.list.empty());
}

bool NeedsRedaction(std::string_view text) {
  if (hasUrlSecret(text)) return true;
  Secrets& s = secrets();
  if (!s.any.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mu);
  return std::any_of(s.list.begin(), s.list.end(), [&](const std::string& secret) {
    return text.find(secret) != std::string_view::npos;
  });
}

std::string Redact(std::string_view text) {
  std::string current(text);
  Secrets& s = secrets();
  // Registered secrets first: an update link is hidden whole, not just its query.
  if (s.any.load(std::memory_order_acquire)) {
    std::shared_lock lock(s.mu);
    for (const std::string& secret : s.list) {
      for (std::size_t at = current.find(secret); at != std::string::npos;
           at = current.find(secret, at + kRedacted.size())) {
        current.replace(at, secret.size(), kRedacted);
      }
    }
  }
  if (!hasUrlSecret(current)) return current;
  std::string out;
  out.reserve(current.size());
  redactUrls(current, out);
  return out;
}

}  // namespace tavrin::core
