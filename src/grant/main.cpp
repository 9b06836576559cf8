// pelmar-tun-grant PATH: run as root by pkexec (under the polkit action
// com.pelmar.client.grant-tun once installed) or by sudo.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "grant/tun_grant.h"

int main(int argc, char** argv) {
  // A program started with no arguments at all (not even its name) has argc 0.
  const std::vector<std::string> arguments(argc > 0 ? argv + 1 : argv, argv + argc);
  const auto outcome = pelmar::grant::grantTunRights(
      arguments, {.pkexecUid = std::getenv("PKEXEC_UID"), .sudoUid = std::getenv("SUDO_UID")});
  if (!outcome.message.empty()) std::fprintf(stderr, "%s\n", outcome.message.c_str());
  return outcome.exitStatus;
}
