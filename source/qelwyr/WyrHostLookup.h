// A host name looked up on a thread of its own, so that whoever needs the address can stop
// waiting for a name server at any time: a look-up that has not ended when its waiter gives
// up, starts another or goes away is left to end on its own, touching nothing but what it
// owns with the last waiter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/QelIpAddr.h"

class WyrHostLookup {
 public:
  // Looks a host name (or dotted address) up; true with the address when it is found.
  using Resolver = std::function<bool(const std::string& host, QelIpAddr& address)>;
  // Runs the job of a look-up; by default on a thread of its own. Tests give their own.
  using Runner = std::function<void(std::function<void()> job)>;
  enum class State { idle, pending, found, notFound };

  WyrHostLookup();
  WyrHostLookup(const WyrHostLookup&) = delete;
  WyrHostLookup& operator=(const WyrHostLookup&) = delete;
  ~WyrHostLookup();

  void SetRunner(Runner runner) { runner_ = std::move(runner); }

  // Starts looking the host up with the resolver (which runs on the new thread), in place of
  // a look-up still pending. Without a thread the look-up ends as not found.
  void Start(const std::string& host, const Resolver& resolver);
  // Waits until the pending look-up has ended or stop() is true (asked every 20 ms).
  void Wait(const std::function<bool()>& stop) const;
  // The state; an ended look-up hands its result over once (found: the address) and the
  // state goes back to idle.
  State Take(QelIpAddr& address);

 private:
  struct Result;
  std::shared_ptr<Result> pending_;
  Runner runner_;
};
