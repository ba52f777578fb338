/*
 * Hides credentials in text in two passes: first the registered secrets and the parts of the
 * update link, found by plain search, then the user part and query of the URLs that remain. One
 * process-wide Secrets object holds both sources and a merged list that readers search. Writers
 * change a source and call rebuild() under the exclusive lock; readers test the atomic flag first
 * and take the shared lock only when there is something to search for.
 */
#include "core/redact.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/sync.h"

namespace tavrin::core {

namespace {

// The two sources are kept apart so that a new link replaces the old link's parts without dropping
// a text that was also registered by itself.
struct Secrets {
  core::SharedMutex mu;
  std::vector<std::string> registered;
  std::vector<std::string> link;  // the update link's parts
  std::vector<std::string>
      list;  // both, longest first, so a secret holding another is hidden whole
  std::atomic<bool> any{false};

  // With mu held for writing.
  void rebuild() {
    list = registered;
    for (const std::string& part : link) {
      if (std::find(list.begin(), list.end(), part) == list.end()) list.push_back(part);
    }
    // With "abc123" and "abc123xyz" both listed, replacing the shorter one first would leave
    // "REDACTEDxyz" in the text.
    std::sort(list.begin(), list.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    any.store(!list.empty());
  }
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
    // The last '@' ends the user part, so a password holding one is hidden in full: "u:p@ss@h"
    // becomes "REDACTED@h".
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
    // The loop's step adds 3, so the search resumes exactly at end. Resuming earlier could find a
    // start below copied, and start - copied would wrap around.
    at = end > 3 ? end - 3 : end;
  }
  out.append(text.substr(copied));
}

}  // namespace

void RegisterSecret(std::string secret) {
  if (secret.empty()) return;
  Secrets& s = secrets();
  std::unique_lock lock(s.mu);
  // A text is stored once however often it is registered, so a single ForgetSecret() undoes all
  // its registrations.
  if (std::find(s.registered.begin(), s.registered.end(), secret) == s.registered.end()) {
    s.registered.push_back(std::move(secret));
  }
  s.rebuild();
}

// The text stays hidden if it is also a part of the current update link, because rebuild() merges
// those in again.
void ForgetSecret(const std::string& secret) {
  Secrets& s = secrets();
  std::unique_lock lock(s.mu);
  std::erase(s.registered, secret);
  s.rebuild();
}

namespace {

bool looksGenerated(std::string_view part) {
  if (part.size() < kMinTokenSize) return false;
  bool letter = false, digit = false;
  for (char c : part) {
    letter = letter || std::isalpha(static_cast<unsigned char>(c));
    digit = digit || std::isdigit(static_cast<unsigned char>(c));
  }
  return letter && digit;
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> LinkSecrets(std::string_view link) {
  link = trimmed(link);
  const std::size_t scheme = link.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || link.size() < kMinTokenSize) return {};
  for (char c : link.substr(0, scheme)) {
    if (!isSchemeChar(c)) return {};
  }
  std::string_view rest = link.substr(scheme + 3);
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return {};

  std::vector<std::string> parts{std::string(link)};
  auto add = [&](std::string_view part) {
    if (looksGenerated(part) && std::find(parts.begin(), parts.end(), part) == parts.end())
      parts.emplace_back(part);
  };
  // Path segments, and the values of the query's pairs (or its bare words).
  std::string_view tail = rest.substr(authorityEnd);
  tail = tail.substr(0, tail.find('#'));
  const std::size_t query = tail.find('?');
  for (std::string_view path = tail.substr(0, query); !path.empty();) {
    std::size_t slash = path.find('/');
    add(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  // Without this test, query + 1 would wrap to 0 and the path would be read as a query.
  if (query != std::string_view::npos) {
    for (std::string_view q = tail.substr(query + 1); !q.empty();) {
      std::size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      std::size_t eq = pair.find('=');
      // Splitting at the first '=' keeps later ones in the value: "k=ab12cd==" gives "ab12cd==".
      add(eq == std::string_view::npos ? pair : pair.substr(eq + 1));
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
  }
  std::sort(parts.begin(), parts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return parts;
}

// The link is taken apart before the lock is taken, to keep readers waiting less. A link that
// yields no parts still clears the previous one's.
void SetLinkSecret(std::string_view link) {
  std::vector<std::string> parts = LinkSecrets(link);
  Secrets& s = secrets();
  std::unique_lock lock(s.mu);
  s.link = std::move(parts);
  s.rebuild();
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
      // Searching goes on after the inserted marker; a secret that occurs inside "REDACTED" itself
      // would otherwise be found again without end.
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
