// The program's stop flag: set by every stop request of the program entry (service stop,
// signals, console close) and cleared when the server starts; polled by the run loop and by
// the listener's bind retry. Safe to set from a signal handler.
#pragma once

void SetWyrStopFlag(bool stop);
bool IsWyrStopFlagSet();
