// Holds the card of a PC/SC reader exclusively, as another program would: connects with
// SCARD_SHARE_EXCLUSIVE to the reader its argument names, prints "held" and waits until it
// is signalled.
#include <unistd.h>
#include <winscard.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s reader\n", argv[0]);
    return 2;
  }
  SCARDCONTEXT context = 0;
  if (const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
      result != SCARD_S_SUCCESS) {
    std::printf("no context: 0x%lx\n", static_cast<unsigned long>(result));
    return 3;
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (const LONG result = SCardConnect(context, argv[1], SCARD_SHARE_EXCLUSIVE,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
      result != SCARD_S_SUCCESS) {
    std::printf("no connection: 0x%lx\n", static_cast<unsigned long>(result));
    return 4;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}
