// ktqisim: the shared core on the in-process test machine.
#include "frontend/mainseq.h"
#include "testbed/sim/simmachine.h"

int main(int argc, char **argv)
{
    StartSimMachine();
    RunMainSequence(argc, argv);
}
