# The interpreter's tests make chosen worker starts fail (InterpTest.cpp defines the wrapper).
set(wrap -Wl,--wrap=pthread_create)
