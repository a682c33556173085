/* The binary interface of the network command plug-in "vsxmpu2.plugin".
 *
 * The module exports one C function, ORB_PLUGIN_ENTRY_NAME. Given the factory
 * and type UUIDs (16 bytes each) it answers a new instance, or null for any
 * other pair. An instance's first member points to the 16-slot function table
 * below. Slots 1-3 take the instance; QueryInterface answers the same instance
 * (with one more reference) for the interface UUID only. Slots 4-15 work on
 * connection handles that Open hands out (0: failure).
 *
 * Result codes of slots 5-15 (VSXMPU2_*): 0 success, 1 nothing to read yet,
 * negative codes as listed. The wire format below the table is described in
 * docs/vsxmpu2-wire-format.md. */
#ifndef ORB_NETPLUGIN_VSXMPU2_ABI_H
#define ORB_NETPLUGIN_VSXMPU2_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VSXMPU2_OK = 0,
    VSXMPU2_NOT_READY = 1,      /* read: nothing arrived yet */
    VSXMPU2_UNREACHABLE = -7,   /* no route, connect time-out, bad address */
    VSXMPU2_RESET = -8,         /* connection reset, or a malformed frame */
    VSXMPU2_SEND_TIMEOUT = -11, /* the frame could not be sent in time */
    VSXMPU2_BUSY = -12,         /* the scanner answered busy (an empty frame) */
    VSXMPU2_INTERRUPTED = -13,  /* a system call was interrupted */
    VSXMPU2_NO_PORT = -14,      /* unknown handle, or no address or path set */
    VSXMPU2_REFUSED = -18       /* connection refused: no such service */
};

/* The largest frame either side sends. */
#define VSXMPU2_MAX_FRAME 65536u

/* URL paths of the two ports. */
#define VSXMPU2_URL_COMMAND "/vessa/zuv/command2/port3"
#define VSXMPU2_URL_NOTIFY "/vessa/zuv/command1/port2"
/* "cmd,notify": TCP ports to use instead of the defaults. */
#define VSXMPU2_PORTS_ENV "ORBELLINA_VSXMPU2_PORTS"
#define VSXMPU2_DEFAULT_COMMAND_PORT 39610
#define VSXMPU2_DEFAULT_NOTIFY_PORT 39611

typedef intptr_t VSXMPU2Handle;

typedef struct VSXMPU2Interface {
    void* reserved;                                                                      /* 0 */
    int32_t (*QueryInterface)(void* self, const uint8_t iid[16], void** out);            /* 1 */
    uint32_t (*AddRef)(void* self);                                                      /* 2 */
    uint32_t (*Release)(void* self);                                                     /* 3 */
    VSXMPU2Handle (*Open)(void);                                                         /* 4 */
    int32_t (*Close)(VSXMPU2Handle h);                                                   /* 5 */
    int32_t (*SetIF)(VSXMPU2Handle h, int32_t kind);                                     /* 6 */
    int32_t (*SetIP)(VSXMPU2Handle h, const char* address);                              /* 7 */
    int32_t (*SetUrl)(VSXMPU2Handle h, const char* path);                                /* 8 */
    int32_t (*SetTimeout)(VSXMPU2Handle h, int32_t kind, uint32_t value);                /* 9 */
    int32_t (*SetMasterPortOption)(VSXMPU2Handle h, int32_t option);                     /* 10 */
    int32_t (*Write)(VSXMPU2Handle h, const void* bytes, uint32_t length, int32_t flag); /* 11 */
    int32_t (*Read)(VSXMPU2Handle h, void* buffer, uint32_t* length, int32_t* more);     /* 12 */
    int32_t (*SetEventType)(VSXMPU2Handle h, int32_t type);                              /* 13 */
    int32_t (*SetCommandType)(VSXMPU2Handle h, int32_t type);                            /* 14 */
    int32_t (*SetEventBufferSize)(VSXMPU2Handle h, uint32_t size);                       /* 15 */
} VSXMPU2Interface;

/* An instance: its first member points to the table. */
typedef struct VSXMPU2Instance {
    const VSXMPU2Interface* vtbl;
} VSXMPU2Instance;

#define ORB_PLUGIN_ENTRY_NAME "OrbPlugInCreateInstance"
typedef void* (*OrbPlugInEntry)(const uint8_t factory[16], const uint8_t type[16]);

/* Identity of the plug-in. */
#define VSXMPU2_FACTORY_UUID "66ABD596-1816-4B16-AF41-5ADCB7D22228"
#define VSXMPU2_INTERFACE_UUID "D9C40F56-9954-4B9C-AA3E-F50E01003B71"
#define VSXMPU2_TYPE_UUID "9D53FC4D-7043-4F04-94FF-56356392E0E4"
#define VSXMPU2_PLUGIN_FILE "vsxmpu2.plugin"

#ifdef __cplusplus
}
#endif

#endif
