// What a process-wide initialisation object of the platform layer is: it may ask for the
// console's quit events, and it can be told to quit.
#pragma once

namespace qel {

class QelPalInit {
 public:
  explicit QelPalInit(bool registerCtrlHandler) : registerCtrlHandler_(registerCtrlHandler) {}
  virtual ~QelPalInit() = default;
  QelPalInit(const QelPalInit&) = delete;
  QelPalInit& operator=(const QelPalInit&) = delete;

  virtual void quit() = 0;
  bool registerCtrlHandler() const { return registerCtrlHandler_; }

 protected:
  bool registerCtrlHandler_;
};

}  // namespace qel
