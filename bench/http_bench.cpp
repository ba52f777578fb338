// One GET through the client's HTTP access (a fresh client each call, as the
// application makes them) against a bare libcurl easy GET of the same URL in
// this process, both over TLS and HTTP/2 to a local nginx, each on a fresh
// connection. Prints medians and their ratio.
//
//   tavrin_bench_http [calls=200]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/http.h"
#include "http/peers.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The reference: what libcurl alone costs for the same request.
bool bareGet(const std::string& url, const std::string& ca, std::string& body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return rc == CURLE_OK && status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin;
  const int calls = argc > 1 ? std::stoi(argv[1]) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::Nginx nginx;
  // The build's resolvers and CA file, as the program passes them.
  const http::Options options{.Resolvers = http::ParseResolvers(config::BuildResolvers()),
                              .CaBundle = config::BuildCaBundle()};
  std::printf("%-40s %10s %10s\n", "GET over HTTP/2, fresh connection", "client us", "bare us");
  for (std::size_t size : {std::size_t{512}, std::size_t{256 * 1024}}) {
    const std::string name = "bench-" + std::to_string(size);
    nginx.WriteFile(name, std::string(size, 'x'));
    const std::string url = test::Nginx::Url("127.0.0.9", "/" + name);
    std::vector<double> ours, bare;
    for (int i = 0; i < calls; ++i) {
      auto t0 = Clock::now();
      auto got = http::StringHttpCall(options, core::Context(), url, std::chrono::seconds(5));
      auto t1 = Clock::now();
      std::string body;
      bool ok = bareGet(url, config::BuildCaBundle(), body);
      auto t2 = Clock::now();
      if (!got || got->size() != size || !ok || body.size() != size) {
        std::fprintf(stderr, "a GET failed: %s\n", got ? "bare" : got.error().Message().c_str());
        return 1;
      }
      ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double a = median(ours), b = median(bare);
    std::printf("%-40s %10.0f %10.0f   ratio %.2f (goal <= 1.2)\n",
                (std::to_string(size) + " bytes, median of " + std::to_string(calls)).c_str(), a, b,
                a / b);
  }
  curl_global_cleanup();
}
