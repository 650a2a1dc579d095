// DoSpawn forks the children that do the memory work; ReapChildren waits for them.
// Called by the interpreter (SPAWN, the implicit spawn) and by DriverMain.
#pragma once

// Forks n + 1 children, numbered 0 to n, about a second apart. Returns -1 after its
// Error line for a negative n or a failed fork; 0 in the parent after the forks, in
// every new child, and in a child asked to spawn ("Info: fIsSpawned is %d\n").
int DoSpawn(int n);

// Waits for up to nWanted children to end, repeating a wait that the tick
// interrupts and stopping early when no child is left. Returns the number of
// children that failed: ended by a signal, or exited with a status other than 0 and
// 236 (UNSPAWN). When *pFirstFailure is 0 it receives the status of the first failed
// child (its exit status, or 128 + the signal number); it may be null.
int ReapChildren(int nWanted, int* pFirstFailure);
