// The one-second tick (SIGALRM) and the WAIT command. Called by DriverMain, DoSpawn
// and the interpreter.
#pragma once

// The SIGALRM handler: advances tCurrentDuration and tGlobalDuration, wakes the
// rate flush when the rate log is open, and arms the alarm for one second.
void AlarmHandler(int nSignal);

// Installs AlarmHandler with an empty mask and SA_RESTART (so that a tick never makes a
// write to standard output fail), and arms the alarm for 1 s.
void StartTick();

// WAIT n: returns -1 after "Error: Wait %d.\n" for a negative n; otherwise resets
// tCurrentDuration, prints "Info: Wait %d seconds.\n" and returns 0 at the tick that
// makes it n + 1. A stop signal ends the process from the wait (StopIfSignalled).
int Wait(int n);

// Sleeps until the next tick or for nMaxSeconds seconds, whichever comes first, and no
// longer once a stop signal came. Used for the pause before each fork, after a cycle
// that waited for nothing, and the parent's final pause.
void SleepToTick(int nMaxSeconds);

// Sleeps nMs milliseconds, also when a signal (the tick) comes meanwhile.
void NapMs(int nMs);
