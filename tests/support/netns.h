// Runs a test again inside a network namespace of its own, so searches,
// broadcasts and name lookups cannot leave the machine's test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zz_test {

enum class NetnsRun {
  kInside,       // this process is the copy inside the namespace: run the scenario
  kDone,         // the copy ran; its result is recorded: return from the test
  kUnavailable,  // no unprivileged network namespaces here: skip the test
};

// Outside a namespace: runs this program again under `unshare -rn`, filtered
// to the current test, with its output passed through, and records a failure
// when it fails or outlives timeout_ms. Inside: returns kInside at once.
// The X display and files stay shared: only the network is private.
NetnsRun rerun_test_in_network_namespace(int timeout_ms);

// True when the only interface is loopback: a namespace a test made.
bool only_loopback();

// Brings loopback up and adds each address ("198.51.100.1/24") to it.
bool loopback_up(const std::vector<std::string> &addresses = {});

// Links this namespace to the one process `pid` lives in with a veth pair:
// `here` (an address with prefix) on this side's end `name`a, `there` on
// the other end `name`b, both up, and a default route on each side over it,
// so broadcasts to 255.255.255.255 have a way out.
bool veth_to_process(pid_t pid, const std::string &name, const std::string &here, const std::string &there);

}  // namespace zz_test

// The first statement of a test that runs in a namespace of its own.
#define ZZ_IN_OWN_NETWORK_NAMESPACE(timeout_ms)                                            \
  switch (::zz_test::rerun_test_in_network_namespace(timeout_ms)) {                        \
    case ::zz_test::NetnsRun::kInside: break;                                              \
    case ::zz_test::NetnsRun::kDone: return;                                               \
    case ::zz_test::NetnsRun::kUnavailable:                                                \
      GTEST_SKIP() << "no network namespaces here: `unshare -rn` needs user namespaces";   \
  }
