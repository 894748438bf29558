// Keys from the console (the standard input) of the older layer.
#pragma once

// Waits for one key and gives it (-1 at the end of the input). On a terminal the key is
// taken without waiting for the line's end, and shown only when echo is not 0.
int OsGetKey(int echo);
// As OsGetKey when a key is waiting; 0 at once when none is.
int OsGetKeyIfPressed(int echo);
