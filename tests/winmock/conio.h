// The console key read of the Windows runtime, served by winmock.cpp.
#ifndef KTQI_WINMOCK_CONIO_H
#define KTQI_WINMOCK_CONIO_H

int _getch(void);

#endif
