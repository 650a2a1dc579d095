# The worker tests fail one chosen thread start through a wrapper around pthread_create.
set(wrap -Wl,--wrap=pthread_create)
