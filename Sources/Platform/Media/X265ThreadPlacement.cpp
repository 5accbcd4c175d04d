// libx265 moves each thread of its pools and frame encoders onto every processor of its NUMA node
// (libnuma's numa_run_on_node_mask) as the thread starts, whatever the process was given: a
// program pinned to two of fifteen cores ran its encoder on all fifteen. This definition takes
// the place of libnuma's for the whole program (every program that links this library exports
// it, so libx265 binds to it) and leaves each thread on the processors it inherited from the
// thread that opened the encoder; the pools are sized by those processors. Nothing else in
// these programs uses libnuma; its memory placement calls are left as they are.
extern "C" int numa_run_on_node_mask(struct bitmask*) { return 0; }
