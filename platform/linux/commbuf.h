// The communication buffer as the port write sees it: the firmware reaches
// the buffer by the physical address it was given, so no command may go out
// once the buffer's page has left that address.
#ifndef KTQI_LINUX_COMMBUF_H
#define KTQI_LINUX_COMMBUF_H

// 1 while no buffer is held or the page map still gives the address it gave
// when the buffer was found (or gave none then). Otherwise prints
// " error: communication buffer moved in memory!\n" the first time and
// returns 0 until FreePhysMem.
int CommBufferInPlace(void);

#endif
