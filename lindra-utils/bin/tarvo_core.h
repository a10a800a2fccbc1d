/* tarvo: lists the checkpoints or snapshots of a mounted lindra file system. */
#ifndef QUORV_TARVO_CORE_H
#define QUORV_TARVO_CORE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARVO_PACKAGE "lindra-utils"
#define TARVO_VERSION "2.2.7"

/* Reverse checkpoint search states. */
enum tarvo_state {
	TARVO_INIT_ST = 0,
	TARVO_NORMAL_ST = 1,
	TARVO_ACCEL_ST = 2,
	TARVO_DECEL_ST = 3,
};

/* The whole program: the table goes to out, usage and messages to err. Returns the exit status. */
int tarvo_main(int argc, char **argv, FILE *out, FILE *err);

#ifdef __cplusplus
}
#endif

#endif
