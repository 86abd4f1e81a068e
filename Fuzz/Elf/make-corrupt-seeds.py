# Writes the corrupt-* seeds of the ELF fuzzer's corpus: small ELF files whose debug information
# is built to cost a careless reader exponential time or unbounded memory (unnamed members that
# name their own struct, an abbreviation of thousands of attributes of no bytes used by thousands
# of entries, units pointing into one long abbreviation table, units sharing a line table with
# tens of thousands of empty entries, a typedef of itself).
#   make-corrupt-seeds.py [DIR]   (default: the corpus beside this script)
import os, struct, sys
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
def uleb(v):
    out=bytearray()
    while True:
        b=v&0x7f; v>>=7
        if v: out.append(b|0x80)
        else: out.append(b); return bytes(out)
def elf(sections):
    # sections: list of (name, bytes)
    names=b"\0"+b"".join(n.encode()+b"\0" for n,_ in sections)+b".shstrtab\0"
    data=bytearray(b"\0"*52)
    offs=[]
    for n,b in sections:
        offs.append(len(data)); data+=b
    shstr_off=len(data); data+=names
    while len(data)%4: data.append(0)
    shoff=len(data)
    sh=bytearray(b"\0"*40)
    pos=1
    for (n,b),o in zip(sections,offs):
        sh+=struct.pack("<IIIIIIIIII",pos,1,0,0,o,len(b),0,0,1,0); pos+=len(n)+1
    sh+=struct.pack("<IIIIIIIIII",pos,3,0,0,shstr_off,len(names),0,0,1,0)
    data+=sh
    hdr=bytearray(b"\x7fELF\x01\x01\x01"+b"\0"*9)
    hdr+=struct.pack("<HHIIIIIHHHHHH",2,40,1,0,0,shoff,0,52,0,0,40,len(sections)+2,len(sections)+1)
    data[0:52]=hdr
    return bytes(data)
def cu(body, abbrev_off=0, version=4):
    h=struct.pack("<HIB",version,abbrev_off,4)
    b=h+body
    return struct.pack("<I",len(b))+b
DW_FORM_ref4=0x13; DW_FORM_string=8; DW_FORM_flag_present=0x19; DW_FORM_data1=0x0b; DW_FORM_sec_offset=0x17
# 1: struct S { unnamed member of type S } x many -> exponential without a budget
def self_members():
    ab=uleb(1)+uleb(0x11)+b"\x01"+b"\0\0"            # CU, children
    ab+=uleb(2)+uleb(0x13)+b"\x01"+uleb(3)+uleb(DW_FORM_string)+uleb(0x0b)+uleb(DW_FORM_data1)+b"\0\0"  # struct name, byte_size
    ab+=uleb(3)+uleb(0x0d)+b"\x00"+uleb(0x49)+uleb(DW_FORM_ref4)+b"\0\0"   # member, type
    ab+=b"\0"
    # struct at offset 11 (4 len + 7 hdr), with 8 unnamed members referencing struct
    body=bytearray(uleb(1))
    soff=11+len(body)
    body+=uleb(2)+b"S\0"+b"\x08"
    for i in range(8): body+=uleb(3)+struct.pack("<I",soff)
    body+=b"\0"  # end struct children
    body+=b"\0"  # end CU children
    return elf([(".debug_abbrev",ab),(".debug_info",cu(bytes(body)))])
# 2: abbrev with many flag_present attributes, many one-byte entries
def wide_abbrev():
    ab=uleb(1)+uleb(0x11)+b"\x01"+b"\0\0"
    ab+=uleb(2)+uleb(0x34)+b"\x00"+(uleb(0x3c)+uleb(DW_FORM_flag_present))*6000+b"\0\0"
    ab+=b"\0"
    body=uleb(1)+uleb(2)*18000+b"\0"
    return elf([(".debug_abbrev",ab),(".debug_info",cu(body))])
# 3: many units each pointing into one long abbreviation table at different offsets
def shared_abbrevs():
    ab=bytearray()
    for i in range(1,3000):
        ab+=uleb(i)+uleb(0x11)+b"\x00"+b"\0\0"
    ab+=b"\0"
    info=bytearray()
    for i in range(3000):
        info+=cu(uleb(1), abbrev_off=min(i*5, len(ab)-1))
    return elf([(".debug_abbrev",bytes(ab)),(".debug_info",bytes(info))])
# 4: many units sharing one line table whose header lists many entries of no bytes
def shared_lines():
    ab=uleb(1)+uleb(0x11)+b"\x00"+uleb(0x10)+uleb(DW_FORM_sec_offset)+b"\0\0"+b"\0"
    # v5 line header: dir formats 0, dirs count huge; file formats 0, count huge
    hdr=struct.pack("<BB",4,0)  # addr size, seg
    rest=struct.pack("<BBBbBB",1,1,1,-5,14,13)+bytes([0,1,1,1,1,0,0,0,1,0,0,1])
    rest+=b"\x00"+uleb(60000)+b"\x00"+uleb(60000)
    hl=len(rest)
    body=struct.pack("<H",5)+hdr+struct.pack("<I",hl)+rest+b"\x00\x09\x02"+struct.pack("<I",0)+b"\x01"
    line=struct.pack("<I",len(body))+body
    info=bytearray()
    for i in range(2000):
        info+=cu(uleb(1)+struct.pack("<I",0))
    return elf([(".debug_abbrev",ab),(".debug_info",bytes(info)),(".debug_line",line)])
# 5: a typedef of itself, and a variable of it
def type_cycle():
    ab=uleb(1)+uleb(0x11)+b"\x01"+b"\0\0"
    ab+=uleb(2)+uleb(0x16)+b"\x00"+uleb(3)+uleb(DW_FORM_string)+uleb(0x49)+uleb(DW_FORM_ref4)+b"\0\0"
    ab+=uleb(3)+uleb(0x34)+b"\x00"+uleb(3)+uleb(DW_FORM_string)+uleb(0x49)+uleb(DW_FORM_ref4)+uleb(2)+uleb(0x18)+b"\0\0"
    ab+=b"\0"
    body=bytearray(uleb(1)); toff=11+len(body)
    body+=uleb(2)+b"T\0"+struct.pack("<I",toff)
    body+=uleb(3)+b"v\0"+struct.pack("<I",toff)+uleb(5)+b"\x03"+struct.pack("<I",0x20000000)
    body+=b"\0"
    return elf([(".debug_abbrev",ab),(".debug_info",cu(bytes(body)))])
for name,f in [("self-members",self_members),("wide-abbrev",wide_abbrev),("shared-abbrevs",shared_abbrevs),("shared-lines",shared_lines),("type-cycle",type_cycle)]:
    open(os.path.join(OUT, "corrupt-" + name), "wb").write(f())
