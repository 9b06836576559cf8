// pelmar-tun-grant PATH: run by pkexec for the polkit action com.pelmar.client.grant-tun.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "grant/tun_grant.h"

int main(int argc, char** argv) {
  // A program started with no arguments at all (not even its name) has argc 0.
  const std::vector<std::string> arguments(argc > 0 ? argv + 1 : argv, argv + argc);
  const auto outcome = pelmar::grant::grantTunRights(arguments, std::getenv("PKEXEC_UID"));
  if (!outcome.message.empty()) std::fprintf(stderr, "%s\n", outcome.message.c_str());
  return outcome.exitStatus;
}
