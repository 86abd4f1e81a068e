/* Types, variables and functions in the shapes the DWARF reader must know, built for the build
 * machine with every DWARF version: typedef chains, qualifiers, nested unnamed members, bit
 * fields, arrays of arrays, flexible and zero-length arrays, statics, declarations completed later,
 * an inlined function and a function in a section of its own. */
typedef unsigned int UBaseType_t;
typedef volatile UBaseType_t VolatileCount_t;

struct xNode {
    struct xNode *pxNext;
    const volatile UBaseType_t uxValue;
    union {
        unsigned char ucBytes[6];
        struct {
            unsigned short usLow;
            unsigned int uxFlag : 3;
            unsigned int uxMode : 5;
        };
    };
    struct {
        char cInner;
        long long llWide;
    } xNamed;
    VolatileCount_t uxGrid[3][5];
    char cTail[];
};
typedef struct xNode Node_t;
typedef const Node_t ConstNode_t;
typedef Node_t NodeArray_t[4];

struct xEmpty {
    int iZero[0];
};

struct xLater; /* declared here, defined below */
typedef struct xLater Later_t;
struct xLater {
    Later_t *pxSelf;
    enum eState { eIdle, eBusy = 300 } eState;
};

union uWord {
    unsigned int ulWord;
    unsigned char ucByte[4];
};

Node_t xHead;
NodeArray_t xNodes;
static ConstNode_t *volatile pxConstHead;
extern Later_t xLaterOne;
Later_t xLaterOne = {&xLaterOne, eBusy};
union uWord uWordTable[7][2];
struct xEmpty xEmptyOne;
static char cBuffer[1000];
void (*pvHook)(int);

static inline __attribute__((always_inline)) unsigned prvTwice(unsigned x) {
    return x * 2u + (unsigned)cBuffer[x % 1000u];
}

__attribute__((noinline, section(".text.elsewhere"))) unsigned uxElsewhere(unsigned x) {
    return prvTwice(x) + xHead.uxValue;
}

static unsigned prvLocal(unsigned x) {
    static unsigned uxCalls;
    uxCalls += x;
    return uxCalls + (pxConstHead != 0);
}

int start(void) {
    return (int)(uxElsewhere(3) + prvLocal(4) + xLaterOne.eState + uWordTable[1][1].ulWord +
                 (pvHook != 0) + xEmptyOne.iZero[0]);
}
