// The five checkers. Called by the interpreter with the command's size in KB.
// Each returns 0 when every compared page matches (and at once in the parent), or
// -1 after its line for the first page that differs or a failed allocation.
#pragma once

int VerifyIncremental(long long nKB);
int VerifyNULL(long long nKB);
int VerifyFF(long long nKB);
int VerifyCycle(long long nKB);
int VerifyRandom(long long nKB);
