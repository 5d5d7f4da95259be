// Test-only: a throw-away certificate authority and a server certificate
// signed by it, made at run time so that no key is ever committed.
#pragma once

#include <string>
#include <vector>

namespace fetch::testing {

struct TestPKI {
  std::string ca_pem;    // the authority's certificate
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // the server's private key
};

// A new authority and a server certificate for the given subject alternative
// names ("DNS:sub.example.test", "IP:127.0.0.1"; none: no such extension) and
// common name. Aborts on an OpenSSL failure.
TestPKI MakeTestPKI(const std::vector<std::string>& alt_names,
                    const std::string& common_name = "fetch test server");

}  // namespace fetch::testing
