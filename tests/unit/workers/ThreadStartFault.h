// Fails one chosen pthread_create call of the test executable (linked with
// -Wl,--wrap=pthread_create), so a test can show what happens when a worker cannot start.
#pragma once

// Counts calls from now on; call number nCall (1 = the next one) fails with EAGAIN.
// 0 lets every call through.
void FailThreadStart(int nCall);
