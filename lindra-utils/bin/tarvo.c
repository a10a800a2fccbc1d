/* tarvo: lists the checkpoints or snapshots of a mounted lindra file system. */
#include <stdio.h>

#include "lindra-utils/bin/tarvo_core.h"

int main(int argc, char **argv)
{
	return tarvo_main(argc, argv, stdout, stderr);
}
