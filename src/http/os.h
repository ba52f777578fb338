// What HTTP access asks of the operating system beyond its resolver's
// sockets (dns/ares_driver.h has those): where the system keeps its trusted
// certificates, and what its TLS library needs. One file per system
// implements it (os_posix.cpp, os_win32.cpp).
#pragma once

#include <string>

namespace tavrin::http::os {

// The system's folder of trusted certificates to keep beside an extra CA
// file; empty where the TLS library cannot have both.
std::string SystemCaPath();

// The TLS options (CURLOPT_SSL_OPTIONS) that the system's TLS library needs
// beyond libcurl's defaults; 0 for none.
long SslOptions();

}  // namespace tavrin::http::os
