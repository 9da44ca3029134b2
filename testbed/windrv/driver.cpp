// vrxfldrv.sys for the test machine: an NT kernel driver that serves the
// program's device-control requests from the firmware model, on the machine
// area that winrun prepared (testbed/windrv/area.h). It never executes a
// port instruction: a port request becomes FwPortWrite.
//
// Under Wine the driver runs in winedevice.exe, not in the kernel, so a
// pointer into its own memory means nothing to the program. The machine's
// physical memory is therefore a named section, and every opener gets a
// view of it at the address of the driver's own view: the addresses that
// the map and allocate requests hand back are valid in both processes, as a
// kernel address would be.
#include <ntddk.h>

#include "flash/littleendian.h"
#include "testbed/firmware/fwmodel.h"
#include "testbed/windrv/area.h"
#include "testbed/windrv/requests.h"

namespace {

// DriverEntry runs Start, which maps the machine area, creates the section for physical memory,
// hands both to the firmware model and only then creates the device, so no request can meet a
// half-built model. After that, data flows from an open (which maps physical memory into the
// caller) through DispatchControl and Serve to FwPortWrite; the model calls back into PhysRead,
// PhysWrite and LogCommand. All handlers share the single global state, which has room for one
// client at a time. Failed loads and unloads both end in Release, which undoes whatever was set up
// and clears state.
const wchar_t kDeviceName[] = L"\\Device\\GENERICDRV";
const wchar_t kLinkName[] = L"\\DosDevices\\GENERICDRV";
const wchar_t kGlobalLinkName[] = L"\\DosDevices\\Global\\GENERICDRV";
const wchar_t kConfigKey[] = L"\\Registry\\Machine\\Software\\KtqiTestbed";
const wchar_t kAreaValue[] = L"Area";
const uint32_t kPortBytes = kPortRequestSize;
const int kHoldLimitMs = 30000;

// A null pointer or handle and a false flag mean "not acquired". Release and ReleaseClient test
// these fields one by one, so a new resource needs a field here that is set only once it has been
// obtained.
struct DriverState {
    HANDLE areaSection;
    WinAreaHeader *area;
    SIZE_T areaSize;
    HANDLE physSection;
    uint8_t *phys;  // the driver's view; openers get one at the same address
    FwModel model;
    HANDLE client;  // process of the one open handle, or null
    bool clientMapped;
    bool bufferHeld;
    bool linkMade;
    bool globalLinkMade;
    uint32_t eventSeen;  // commands of the event's kind carried out
    bool eventDue;       // the request under way made the event due
};

// Being a global it starts as all zeroes, which lets Record and Release run even when the first
// step of the load failed.
DriverState state;

// RtlInitUnicodeString stores the pointer and copies no characters, so text must stay alive and
// unchanged for as long as string is used.
void InitString(UNICODE_STRING *string, const wchar_t *text)
{
    RtlInitUnicodeString(string, text);
}

// Appends one record to the request table in the area. Lengths are stored as given while the bytes
// are cut to the array size: for an inLength of 24 the record says 24 but holds the first 20
// bytes. A null input or output leaves its array zeroed.
void Record(uint32_t kind, uint32_t code, const void *input, uint32_t inLength, uint32_t outLength,
            NTSTATUS status, const void *output, uint32_t returned)
{
    WinAreaHeader *area = state.area;
    // There is nowhere to write before MapArea has succeeded in mapping a view, so a load that
    // fails earlier leaves no record.
    if (!area)
        return;
    // The count goes up before the capacity test, so it tells how many requests came in even when
    // the table is full.
    uint32_t index = area->requestCount++;
    if (index >= area->requestCapacity)
        return;
    WinRequestRecord *record = (WinRequestRecord *)((uint8_t *)area + area->requestOffset) + index;
    RtlZeroMemory(record, sizeof *record);
    record->kind = kind;
    record->process = (uint32_t)(ULONG_PTR)PsGetCurrentProcessId();
    record->code = code;
    record->inLength = inLength;
    record->outLength = outLength;
    record->status = (uint32_t)status;
    record->returned = returned;
    if (input)
        RtlCopyMemory(record->input, input,
                      inLength < kAreaMaxRequestBytes ? inLength : kAreaMaxRequestBytes);
    if (output)
        RtlCopyMemory(record->output, output,
                      returned < kAreaMaxRequestBytes ? returned : kAreaMaxRequestBytes);
}

// Callback that the model gets in Start. Besides filling the command table it decides when the
// launcher's event is due, and leaves the waiting to Serve, which looks at eventDue once
// FwPortWrite has returned.
void LogCommand(void *, const FwLogEntry *entry)
{
    WinAreaHeader *area = state.area;
    uint32_t index = area->commandCount++;
    if (index >= area->commandCapacity)
        return;
    WinCommandRecord *record = (WinCommandRecord *)((uint8_t *)area + area->commandOffset) + index;
    record->command = entry->command;
    record->subfunction = entry->subfunction;
    record->status = entry->status;
    record->region = entry->region;
    record->address = entry->address;
    record->length = entry->length;
    record->reset = entry->reset ? 1 : 0;
    // The increment stands last in the chain, so resets and other commands do not advance it. With
    // eventNth 2, the first matching command makes eventSeen 1, the second makes it 2 and sets
    // eventDue; a third makes it 3, which no longer matches, so the event comes due once per load.
    if (area->eventNth && entry->command == area->eventCommand && !entry->reset &&
        ++state.eventSeen == area->eventNth)
        state.eventDue = true;
}

// Keeps the request under way until the launcher has acted on it: the
// program carries out nothing more before its event arrives, and nothing
// after it reset the machine, however fast its requests follow each other.
// Bounded, for a launcher that is gone.
void Hold(void)
{
    // Another process changes this field through its own view of the file; volatile makes the loop
    // read it afresh on each pass.
    volatile uint32_t *hold = &state.area->hold;
    *hold = kHoldWaiting;
    LARGE_INTEGER millisecond;
    // Negative times are relative and count units of 100 ns, so -10000 is one millisecond, and
    // kHoldLimitMs passes add up to at least 30 seconds.
    millisecond.QuadPart = -10000;
    // Ends as soon as the field is no longer kHoldWaiting, or when the passes run out; the
    // program's request then completes in the same way in both cases.
    for (int i = 0; i < kHoldLimitMs && *hold == kHoldWaiting; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &millisecond);
    *hold = kHoldNone;
}

// Refuses a range that leaves physical memory and copies nothing then. Subtracting instead of
// adding keeps the test from wrapping: at address 0x111FF0 there are 0x10 bytes left, so length
// 0x10 passes and 0x11 fails. It goes through state.phys at each call, so the model keeps working
// after MapPhysForClient has moved the view.
int PhysRead(void *, uint32_t address, void *destination, uint32_t length)
{
    if (address > kAreaPhysSize || length > kAreaPhysSize - address)
        return 0;
    RtlCopyMemory(destination, state.phys + address, length);
    return 1;
}

// Follows the same range rule as PhysRead. What it writes shows up at once in the client's view,
// since both views map one section.
int PhysWrite(void *, uint32_t address, const void *source, uint32_t length)
{
    if (address > kAreaPhysSize || length > kAreaPhysSize - address)
        return 0;
    RtlCopyMemory(state.phys + address, source, length);
    return 1;
}

// The NT path of the machine area, from the value winrun's launcher sets
// before each run.
NTSTATUS ReadAreaPath(wchar_t *path, ULONG size)
{
    UNICODE_STRING keyName, valueName;
    InitString(&keyName, kConfigKey);
    InitString(&valueName, kAreaValue);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    static uint8_t buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 1024];
    ULONG got = 0;
    status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer, sizeof buffer, &got);
    ZwClose(key);
    if (!NT_SUCCESS(status))
        return status;
    KEY_VALUE_PARTIAL_INFORMATION *value = (KEY_VALUE_PARTIAL_INFORMATION *)buffer;
    // The extra wchar_t keeps room for the terminator added below. With a size of 1024 bytes, a
    // DataLength of 1022 fits and puts the terminator at index 511, the last one; 1024 is refused.
    if (value->Type != REG_SZ || value->DataLength + sizeof(wchar_t) > size)
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(path, value->Data, value->DataLength);
    // Registry strings may be stored without a terminating zero, so one is always added; if the
    // data already ends in one, the second does no harm.
    path[value->DataLength / sizeof(wchar_t)] = 0;
    return STATUS_SUCCESS;
}

// Checks that the parts named by the header end inside the mapped view, because later code adds
// these offsets to the base without testing them again. The configSize test also catches a host
// whose MachineConfig has another size than the one built here.
bool AreaIsSound(const WinAreaHeader *area, SIZE_T size)
{
    // The size test has to come first, as the others read header fields. RtlCompareMemory returns
    // the number of equal bytes, so 8 means that the whole magic matches.
    if (size < sizeof *area || RtlCompareMemory(area->magic, KTQI_AREA_MAGIC, 8) != 8 ||
        area->version != kAreaVersion || area->configSize != sizeof(MachineConfig) ||
        area->totalSize > size)
        return false;
    // Sums are taken in 64 bits so that they cannot wrap: offset 0xFFFFFFF0 plus 0x20 gives
    // 0x100000010 and fails, where 32 bits would give 0x10 and pass.
    uint64_t end = area->configOffset + (uint64_t)area->configSize;
    for (uint32_t region = 0; region < kFwRegionCount; region++) {
        uint64_t regionEnd = area->regionOffset[region] + (uint64_t)area->romSize;
        if (regionEnd > end)
            end = regionEnd;
    }
    uint64_t commandsEnd =
        area->commandOffset + (uint64_t)area->commandCapacity * sizeof(WinCommandRecord);
    uint64_t requestsEnd =
        area->requestOffset + (uint64_t)area->requestCapacity * sizeof(WinRequestRecord);
    return end <= size && commandsEnd <= size && requestsEnd <= size;
}

NTSTATUS MapArea(void)
{
    static wchar_t path[512];
    NTSTATUS status = ReadAreaPath(path, sizeof path);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    InitString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK io;
    HANDLE file;
    // FILE_OPEN fails if the file is missing instead of creating an empty one. Sharing for reading
    // and writing is needed because other processes work on the same file.
    status = ZwCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &attributes, &io, NULL,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status))
        return status;
    status = ZwCreateSection(&state.areaSection, SECTION_ALL_ACCESS, NULL, NULL, PAGE_READWRITE,
                             SEC_COMMIT, file);
    // The section keeps its own reference to the file, so the handle is no longer needed.
    ZwClose(file);
    if (!NT_SUCCESS(status))
        return status;
    PVOID base = NULL;
    // Zero asks for a view of the whole section, and the call puts the mapped size here, rounded
    // up to whole pages: a file of 5000 bytes gives 8192.
    SIZE_T size = 0;
    status = ZwMapViewOfSection(state.areaSection, NtCurrentProcess(), &base, 0, 0, NULL, &size,
                                ViewUnmap, 0, PAGE_READWRITE);
    if (!NT_SUCCESS(status))
        return status;
    state.area = (WinAreaHeader *)base;
    state.areaSize = size;
    return AreaIsSound(state.area, size) ? STATUS_SUCCESS : STATUS_INVALID_IMAGE_FORMAT;
}

// Needs the area to be mapped already, since the section's name ends in its runId. The section is
// backed by the paging file and starts out zeroed.
NTSTATUS CreatePhysMemory(void)
{
    static wchar_t text[64];
    static const wchar_t prefix[] = L"\\BaseNamedObjects\\KtqiPhysMem-";
    ULONG length = 0;
    while (prefix[length]) {
        text[length] = prefix[length];
        length++;
    }
    // Writes runId as eight hexadecimal digits, highest first, so 0x1A2B becomes 00001A2B. The
    // prefix has 30 characters, so the name with its terminator takes 39 of the 64 places.
    for (int shift = 28; shift >= 0; shift -= 4)
        text[length++] = L"0123456789ABCDEF"[(state.area->runId >> shift) & 0xF];
    text[length] = 0;
    UNICODE_STRING name;
    InitString(&name, text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    LARGE_INTEGER size;
    size.QuadPart = kAreaPhysSize;
    NTSTATUS status = ZwCreateSection(&state.physSection, SECTION_ALL_ACCESS, &attributes, &size,
                                      PAGE_READWRITE, SEC_COMMIT, NULL);
    if (!NT_SUCCESS(status))
        return status;
    PVOID base = NULL;
    SIZE_T viewSize = 0;
    status = ZwMapViewOfSection(state.physSection, NtCurrentProcess(), &base, 0, 0, NULL, &viewSize,
                                ViewUnmap, 0, PAGE_READWRITE);
    if (NT_SUCCESS(status))
        state.phys = (uint8_t *)base;
    return status;
}

// A base that is not null is a demand: the call fails if that range is taken in the process and
// does not pick another. MapPhysForClient builds on that failure.
NTSTATUS MapPhysInto(HANDLE process, PVOID base)
{
    SIZE_T viewSize = 0;
    return ZwMapViewOfSection(state.physSection, process, &base, 0, 0, NULL, &viewSize, ViewUnmap,
                              0, PAGE_READWRITE);
}

// Gives the opener a view at the driver's own address; where that address
// is taken in the opener, the driver moves its own view to wherever the
// opener's view landed.
NTSTATUS MapPhysForClient(HANDLE process)
{
    // The usual case: the range is free in the opener and the driver's view stays where it is.
    NTSTATUS status = MapPhysInto(process, state.phys);
    if (NT_SUCCESS(status))
        return status;
    PVOID clientBase = NULL;
    SIZE_T viewSize = 0;
    status = ZwMapViewOfSection(state.physSection, process, &clientBase, 0, 0, NULL, &viewSize,
                                ViewUnmap, 0, PAGE_READWRITE);
    if (!NT_SUCCESS(status))
        return status;
    // The old view goes first because the new address may overlap it. The contents live in the
    // section and survive the unmapping. Moving is possible only because DispatchCreate gets here
    // with no client open, so no program holds an address from the old view.
    ZwUnmapViewOfSection(NtCurrentProcess(), state.phys);
    status = MapPhysInto(NtCurrentProcess(), clientBase);
    if (NT_SUCCESS(status)) {
        state.phys = (uint8_t *)clientBase;
        return status;
    }
    // The driver could not follow to the opener's address, so the opener's view is withdrawn and
    // the driver maps its own wherever there is room. The open still fails, with the status of the
    // failed move.
    ZwUnmapViewOfSection(process, clientBase);
    PVOID back = NULL;
    viewSize = 0;
    if (NT_SUCCESS(ZwMapViewOfSection(state.physSection, NtCurrentProcess(), &back, 0, 0, NULL,
                                      &viewSize, ViewUnmap, 0, PAGE_READWRITE)))
        state.phys = (uint8_t *)back;
    return status;
}

// Ends the client's hold on the machine and can be called with no client. The driver's own address
// serves to unmap the view in the client, as both are equal, so this must run while state.phys is
// still set and before the process handle is closed. Clearing bufferHeld lets the next opener
// allocate even if this one never freed its buffer.
void ReleaseClient(void)
{
    if (state.client) {
        if (state.clientMapped)
            ZwUnmapViewOfSection(state.client, state.phys);
        ZwClose(state.client);
    }
    state.client = NULL;
    state.clientMapped = false;
    state.bufferHeld = false;
}

// The request may be gone once IoCompleteRequest returns, so the status returned comes from the
// parameter and not from irp.
NTSTATUS Complete(IRP *irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs in the context of the opening process, which is how the current process id names the
// client. While a client is set, further opens get STATUS_SHARING_VIOLATION. The process handle is
// kept in state only if the mapping worked, and refused opens are recorded too.
NTSTATUS NTAPI DispatchCreate(DEVICE_OBJECT *, IRP *irp)
{
    NTSTATUS status = STATUS_SHARING_VIOLATION;
    if (!state.client) {
        ULONG id = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
        CLIENT_ID client = {};
        client.UniqueProcess = (HANDLE)(ULONG_PTR)id;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, 0, NULL, NULL);
        HANDLE process;
        status = ZwOpenProcess(&process, PROCESS_ALL_ACCESS, &attributes, &client);
        if (NT_SUCCESS(status)) {
            status = MapPhysForClient(process);
            if (NT_SUCCESS(status)) {
                state.client = process;
                state.clientMapped = true;
            } else {
                ZwClose(process);
            }
        }
    }
    Record(kRequestOpen, 0, NULL, 0, 0, status, NULL, 0);
    return Complete(irp, status, 0);
}

NTSTATUS NTAPI DispatchClose(DEVICE_OBJECT *, IRP *irp)
{
    Record(kRequestClose, 0, NULL, 0, 0, STATUS_SUCCESS, NULL, 0);
    ReleaseClient();
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Turns a physical address into the one the program can use, which works since its view lies at
// the driver's address. Callers check the range first. The requests carry addresses in 32 bits, so
// the view has to lie below 4 GB for the value to be complete.
uint32_t Linear(uint32_t physical)
{
    return (uint32_t)(ULONG_PTR)(state.phys + physical);
}

// Carries out one request on buffer (in and out, as the program sends it).
// Returns the status and sets the bytes handed back.
NTSTATUS Serve(uint32_t code, uint8_t *buffer, uint32_t inLength, uint32_t outLength,
               uint32_t *returned)
{
    *returned = 0;
    // Replies are written over the request in buffer. Each case checks its lengths before it reads
    // or writes a field, and *returned stays 0 on each path that fails.
    switch (RequestOf(code)) {
    case kReqAlloc: {
        if (inLength < kAllocRequestSize || outLength < kAllocRequestSize)
            return STATUS_BUFFER_TOO_SMALL;
        uint32_t size = ReadLe32(buffer);
        // There is one buffer of one page: a size of 0x1000 is granted, 0x1001 is not, and neither
        // is a second request before a free or a close.
        if (size == 0 || size > kAreaBufferSize || state.bufferHeld)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Clears the whole page whatever size was asked for, so nothing of an earlier buffer shows
        // through.
        RtlZeroMemory(state.phys + kAreaBufferAddress, kAreaBufferSize);
        state.bufferHeld = true;
        WriteLe32(buffer + 4, Linear(kAreaBufferAddress));
        WriteLe32(buffer + 8, kAreaBufferAddress);
        *returned = kAllocRequestSize;
        return STATUS_SUCCESS;
    }
    case kReqFree:
        if (outLength < kFreeRequestSize)
            return STATUS_BUFFER_TOO_SMALL;
        // Succeeds whether or not a buffer is held, and leaves the page's contents alone until the
        // next allocation clears them.
        state.bufferHeld = false;
        WriteLe32(buffer, 0);
        *returned = kFreeRequestSize;
        return STATUS_SUCCESS;
    case kReqMap: {
        if (inLength < kMapRequestSize || outLength < kMapRequestSize)
            return STATUS_BUFFER_TOO_SMALL;
        uint32_t length = ReadLe32(buffer + 8);
        uint32_t address = ReadLe32(buffer + 12);
        // Testing address first keeps the subtraction from wrapping. Address 0xF0000 with length
        // 0x10000 passes, as 0x22000 bytes remain; 0x111000 with 0x2000 fails, as only 0x1000
        // remain.
        if (length == 0 || address >= kAreaPhysSize || length > kAreaPhysSize - address)
            return STATUS_INVALID_PARAMETER;
        // The whole memory is already mapped in the client, so a map request only computes an
        // address and leaves nothing to undo.
        WriteLe32(buffer + 16, Linear(address));
        *returned = kMapRequestSize;
        return STATUS_SUCCESS;
    }
    case kReqPort: {
        if (inLength < kPortRequestSize)
            return STATUS_BUFFER_TOO_SMALL;
        uint32_t port = ReadLe32(buffer);
        // Only writes with the value 1 in the second field are carried out, and the port must fit
        // the 16 bits that FwPortWrite takes.
        if (port > 0xFFFF || ReadLe32(buffer + 4) != 1)
            return STATUS_INVALID_PARAMETER;
        if (FwPortWrite(&state.model, (uint16_t)port, buffer[12]) == kFwPortReset) {
            // Set before Hold, so that a launcher that finds the request waiting can already see
            // that the reset was the cause.
            state.area->reset = 1;
            Hold();
        } else if (state.eventDue) {
            // Cleared before the wait, so the next port write does not hold again for the same
            // event.
            state.eventDue = false;
            Hold();
        }
        *returned = outLength < kPortBytes ? outLength : kPortBytes;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Where the request's bytes are for each transfer method: the 9x codes are
// small numbers whose low bits name methods other than buffered.
void RequestBuffers(IRP *irp, IO_STACK_LOCATION *stack, uint8_t **input, uint8_t **output)
{
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // The low two bits of a control code are its transfer method: 0 buffered, 1 and 2 direct, 3
    // neither.
    switch (code & 3) {
    case METHOD_BUFFERED:
        *input = *output = (uint8_t *)irp->AssociatedIrp.SystemBuffer;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        *input = (uint8_t *)irp->AssociatedIrp.SystemBuffer;
        *output = irp->MdlAddress
                      ? (uint8_t *)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                      : NULL;
        break;
    default:
        *input = (uint8_t *)stack->Parameters.DeviceIoControl.Type3InputBuffer;
        *output = (uint8_t *)irp->UserBuffer;
        break;
    }
}

NTSTATUS NTAPI DispatchControl(DEVICE_OBJECT *, IRP *irp)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
    uint32_t inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    uint32_t outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    uint8_t *input, *output;
    RequestBuffers(irp, stack, &input, &output);
    // A missing buffer counts as length 0, so Serve's length checks refuse the request or return
    // no bytes, and no copy touches a null pointer.
    if (!input)
        inLength = 0;
    if (!output)
        outLength = 0;

    // One working copy, as large as the largest request: the program sends
    // the same buffer as input and output.
    uint8_t buffer[kAreaMaxRequestBytes] = {};
    // Serve overwrites buffer with its answer, and with buffered transfer the output is the
    // input's memory, so the record needs a copy of the request taken beforehand.
    uint8_t received[kAreaMaxRequestBytes] = {};
    // Only the copy is cut to 20 bytes. Serve and Record still get the program's full lengths, so
    // a longer request is accepted and recorded with its true size.
    uint32_t copied = inLength < sizeof buffer ? inLength : sizeof buffer;
    if (copied) {
        RtlCopyMemory(buffer, input, copied);
        RtlCopyMemory(received, input, copied);
    }
    uint32_t returned = 0;
    NTSTATUS status = Serve(code, buffer, inLength, outLength, &returned);
    // Keeps the copy below within the program's output buffer, whatever Serve reported.
    if (returned > outLength)
        returned = outLength;
    if (returned)
        RtlCopyMemory(output, buffer, returned);
    Record(kRequestControl, code, received, inLength, outLength, status, buffer, returned);
    return Complete(irp, status, returned);
}

// Gives back everything Start and DispatchCreate acquired, roughly in reverse order, and copes
// with a Start that stopped halfway. The links go before the device they name, and the client
// before the driver's view, whose address ReleaseClient needs.
void Release(DRIVER_OBJECT *driver)
{
    UNICODE_STRING link;
    if (state.globalLinkMade) {
        InitString(&link, kGlobalLinkName);
        IoDeleteSymbolicLink(&link);
    }
    if (state.linkMade) {
        InitString(&link, kLinkName);
        IoDeleteSymbolicLink(&link);
    }
    if (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
    ReleaseClient();
    if (state.phys)
        ZwUnmapViewOfSection(NtCurrentProcess(), state.phys);
    if (state.physSection)
        ZwClose(state.physSection);
    if (state.area)
        ZwUnmapViewOfSection(NtCurrentProcess(), state.area);
    if (state.areaSection)
        ZwClose(state.areaSection);
    // Forgets the released pointers and the event count, so that a later Record or Release finds
    // nothing to use.
    RtlZeroMemory(&state, sizeof state);
}

void NTAPI DriverUnload(DRIVER_OBJECT *driver)
{
    // Has to come before Release, which unmaps the area the record goes to.
    Record(kRequestUnload, 0, NULL, 0, 0, STATUS_SUCCESS, NULL, 0);
    Release(driver);
}

// Each step needs the one before: the memory's name comes from the area, and the model needs the
// area's configuration and regions. It returns at the first failure without cleaning up;
// DriverEntry does that.
NTSTATUS Start(DRIVER_OBJECT *driver)
{
    NTSTATUS status = MapArea();
    if (!NT_SUCCESS(status))
        return status;
    status = CreatePhysMemory();
    if (!NT_SUCCESS(status))
        return status;

    WinAreaHeader *area = state.area;
    // The model works directly on the mapped file, so its changes to configuration and regions are
    // in the area without a step to copy them back.
    state.model.config = (MachineConfig *)((uint8_t *)area + area->configOffset);
    for (uint32_t region = 0; region < kFwRegionCount; region++)
        state.model.regions[region] = (uint8_t *)area + area->regionOffset[region];
    state.model.memory.read = PhysRead;
    state.model.memory.write = PhysWrite;
    state.model.log = LogCommand;
    char error[160];
    if (!FwInit(&state.model, error, sizeof error))
        return STATUS_INVALID_PARAMETER;

    UNICODE_STRING deviceName, link;
    InitString(&deviceName, kDeviceName);
    DEVICE_OBJECT *device;
    // No device extension is asked for, as everything is kept in state. The device is not marked
    // exclusive either; DispatchCreate enforces the single open itself, which also lets it record
    // the refused ones.
    status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    InitString(&link, kLinkName);
    status = IoCreateSymbolicLink(&link, &deviceName);
    if (!NT_SUCCESS(status))
        return status;
    state.linkMade = true;
    // Where "Global" is a directory the global name space needs a link of
    // its own; where it leads back to this name space (as in Wine) the link
    // above serves both paths and this one cannot be made.
    InitString(&link, kGlobalLinkName);
    state.globalLinkMade = NT_SUCCESS(IoCreateSymbolicLink(&link, &deviceName));

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    if (!area->stopRefused)
        driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *)
{
    NTSTATUS status = Start(driver);
    // Recorded for success and failure alike, and ahead of Release, which would clear state.area
    // and lose the record.
    Record(kRequestLoad, 0, NULL, 0, 0, status, NULL, 0);
    if (!NT_SUCCESS(status))
        Release(driver);
    return status;
}
