#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small, valid inputs that lead each target into its main paths; libFuzzer
mutates from there. Run from anywhere; needs python3 and the openssl command line. The
seeds that depend on the code they run against (recorded EAP conversations, key stores)
are written by record-seeds.cpp when fuzz/run.sh runs.
"""
import os
import ssl
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def eap(code, ident, eap_type=None, data=b""):
    body = b"" if eap_type is None else bytes([eap_type]) + data
    return struct.pack(">BBH", code, ident, 4 + len(body)) + body


def tls(ident, flags, payload=b"", length=None):
    data = bytes([flags]) + (struct.pack(">I", length) if length is not None else b"") + payload
    return eap(2, ident, 13, data)


def record(op, datagram):
    return struct.pack(">BH", op, len(datagram)) + datagram


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing)
    try:
        conn.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def server_seeds():
    challenge = bytes(range(16))
    write("server", "md5", record(0, eap(1, 1, 1, b"abc")) + record(0, eap(1, 2, 4, b"\x10" + challenge)) +
          record(0, eap(3, 3)))
    hello = client_hello()
    write("server", "tls", record(1, eap(1, 1, 1, b"tls")) + record(1, tls(2, 0x80, hello, len(hello))) +
          record(1, tls(3, 0)) + record(1, tls(4, 0)))
    fragments = record(2, eap(1, 1, 1, b"tls"))
    for i in range(0, len(hello), 64):
        more = 0x40 if i + 64 < len(hello) else 0
        fragments += record(2, tls(2 + i // 64, 0x80 | more, hello[i:i + 64], len(hello)))
    write("server", "tls-fragments", fragments)
    write("server", "refused", record(0, eap(1, 1, 1, b"nobody")) + record(4, eap(1, 1, 1, b"lan")) +
          record(3, eap(4, 9, 3)) + record(0, eap(3, 2)))
    write("server", "replace-and-expire", record(0, eap(1, 1, 1, b"abc")) + record(0, eap(1, 1, 1, b"tls")) +
          record(0x60, eap(1, 2, 4, b"\x10" + challenge)) + record(0xE0, eap(1, 3, 4, b"\x10" + challenge)))
    write("server", "wrong-length", record(0x10, b"\x01\x01\x00\x00\x01abc") + record(0, b"\x01\x01\x00\x20\x01x"))


def mif_record(oid, value):
    return struct.pack("<HH", oid, len(value)) + value


def mif_seeds():
    end = b"\xff\xff"
    write("mif", "records", mif_record(1, struct.pack("<i", 1)) + mif_record(2, b"CN=server") +
          mif_record(3, struct.pack("<q", 1 << 40)) + mif_record(4, bytes([10, 0, 0, 1])) + end)
    group = mif_record(10, b"inner") + mif_record(11, struct.pack("<I", 0x7F000001)) + end
    write("mif", "group", mif_record(20, group) + mif_record(20, group) + mif_record(21, b"\x00\x01\x00\x02") + end)
    write("mif", "unterminated", mif_record(5, b"abc") + struct.pack("<HH", 6, 100) + b"short")


def inifile_seeds():
    write("inifile", "server", b"[General]\nLogLevel=9\nLogPath=./logs\nPkcs12Pin=crypt:3132\nPort=12521\n\n"
          b"[WYR-USER abc]\nUsername=abc\nPassword=pw # plain\nEAP-Type=MD5\nIPRange1=10.0.0.1-10.0.0.20\n")
    write("inifile", "forms", b"# comment\n[ S ]\nmy key = my value  # c\nq=\"x # y\"\nh=a##b\nflags=one, two|four\n"
          b"bool=Yes\n[s]\ncrlf=1\r\nlast=no newline")


def msgbuf_seeds():
    write("msgbuf", "records", struct.pack(">HHI", 1, 4, 7) + struct.pack(">HH", 2, 5) + b"hello" +
          struct.pack(">HHQ", 3, 8, 258))
    write("msgbuf", "numbers", bytes(range(64)))


def x509_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            subprocess.run(["openssl", *args], cwd=tmp, check=True, capture_output=True)

        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-subj", "/O=Qel/CN=Fuzz CA", "-days", "3650", "-addext", "keyUsage=keyCertSign,cRLSign",
            "-addext", "subjectKeyIdentifier=hash", "-addext", "crlDistributionPoints=URI:http://crl.example/ca.crl")
        run("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")
        with open(os.path.join(tmp, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\n"
                    "default_crl_days=30\n")
        open(os.path.join(tmp, "index.txt"), "w").write(
            "R\t300101000000Z\t240101000000Z\t0A\tunknown\t/CN=revoked\n")
        open(os.path.join(tmp, "crlnumber"), "w").write("01\n")
        run("ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key", "-cert", "ca.pem", "-out", "ca.crl")
        run("crl", "-in", "ca.crl", "-outform", "DER", "-out", "crl.der")
        for name, target in (("ca.der", "cert.der"), ("crl.der", "crl.der"), ("ca.pem", "cert.pem")):
            with open(os.path.join(tmp, name), "rb") as f:
                write("x509", target, f.read())


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def der_integer(value):
    return tlv(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big"))


def der_path(path):
    return tlv(0x30, tlv(0x04, bytes.fromhex(path)))


def der_seeds():
    """A small PKCS#15 card (ODF, AODF, PrKDF, CDF), a certificate and an indefinite-length BER value."""
    write("der", "odf", tlv(0xA0, der_path("3F0050154401")) + tlv(0xA4, der_path("3F0050154403")) +
          tlv(0xA8, der_path("3F0050154408")) + b"\x00\x00")
    pin_attributes = (tlv(0x03, b"\x01\x12") + tlv(0x0A, b"\x01") + der_integer(4) + der_integer(8) +
                      tlv(0x80, b"\x01") + tlv(0x04, b"\xff") + der_path("3F00"))
    pin = tlv(0x30, tlv(0x30, tlv(0x0C, b"Signature PIN") + tlv(0x03, b"\x06\xc0")) +
              tlv(0x30, tlv(0x04, b"\x02")) + tlv(0xA1, tlv(0x30, pin_attributes)))
    write("der", "aodf", pin + b"\x00\x00")
    key_common = tlv(0x04, b"\x46\x01") + tlv(0x03, b"\x06\x40") + tlv(0x01, b"\xff") + tlv(0x03, b"\x03\xb8")
    rsa_key = tlv(0x30, tlv(0x30, tlv(0x0C, b"Authentication key") + tlv(0x04, b"\x01")) + tlv(0x30, key_common) +
                  tlv(0xA1, tlv(0x30, der_path("3F0050154B01") + der_integer(2048))))
    ec_key = tlv(0xA0, tlv(0x30, tlv(0x0C, b"Signature key") + tlv(0x04, b"\x02")) +
                 tlv(0x30, key_common + der_integer(0x85)) +
                 tlv(0xA1, tlv(0x30, der_path("3F0050154B02") +
                               tlv(0x30, tlv(0x06, bytes.fromhex("2A8648CE3D030107"))))))
    write("der", "prkdf", rsa_key + ec_key + b"\x00\x00")
    cert = tlv(0x30, tlv(0x30, tlv(0x0C, b"Signature certificate")) + tlv(0x30, tlv(0x04, b"\x46\x01")) +
               tlv(0xA1, tlv(0x30, der_path("3F0050154332"))))
    write("der", "cdf", cert + cert + b"\x00\x00")
    write("der", "ber-indefinite", b"\x30\x80" + tlv(0x04, b"ab") + b"\x24\x80" + tlv(0x04, b"cd") +
          b"\x00\x00" + tlv(0x17, b"250101000000Z") + b"\x00\x00")
    with open(os.path.join(HERE, "corpus", "x509", "cert.der"), "rb") as f:
        write("der", "cert.der", f.read())


def keyfile_seeds():
    config_key = bytes(range(1, 25)).hex()
    string_key = bytes(range(0xA0, 0xB0)).hex()
    write("keyfile", "keys", f"# keys of the configuration ciphers\nconfig-key = {config_key}\n"
          f"string-key = {string_key}  # AES\n".encode())
    write("keyfile", "crlf-upper-case", f"config-key={config_key.upper()}\r\n\r\nstring-key={string_key}\r\n".encode())
    write("keyfile", "refused", f"config-key = {config_key}\nconfig-key = {config_key}\nstring-key = abc\n"
          f"other = 1\nno value\n".encode())


def ipc_answer(*records):
    return b"".join(records) + b"\xff\xff"


def ipc_int(oid, value):
    return mif_record(oid, struct.pack("<i", value))


def ipc_seeds():
    """Answers of the dispatcher to each operation of the service, and calls of the dispatcher."""
    ok = ipc_int(1, 1)
    with open(os.path.join(HERE, "corpus", "x509", "cert.der"), "rb") as f:
        cert = f.read()
    outputs = [
        ipc_answer(ok, mif_record(43, b"\x01\x00\x00\x00")),               # GetInfo
        ipc_answer(ok, ipc_int(45, 1), mif_record(46, b"Qel Reader 0")),      # IsCardInserted
        ipc_answer(ipc_int(1, 0), ipc_int(2, 11)),                             # Logout
        ipc_answer(ok),                                                        # CheckPin
        ipc_answer(ok, ipc_int(21, 1)),                                        # IsEnterPin
        ipc_answer(ok, mif_record(23, cert)),                                  # GetCert
        ipc_answer(ok, mif_record(26, cert)),                                  # GetIssuerCert
        ipc_answer(ok, mif_record(33, bytes(128))),                            # RsaPrivateEncrypt
        ipc_answer(ok, mif_record(31, bytes(32))),                             # RsaPrivateDecrypt
        ipc_answer(ok, mif_record(31, bytes(32))),                             # the same with padding
        ipc_answer(ok, mif_record(31, bytes(64))),                             # SignHash
        ipc_answer(ok, mif_record(43, mif_record(1, ipc_int(301, 1) + b"\xff\xff"))),  # GetAvailableEntries
        ipc_answer(ok, mif_record(43, cert)),                                  # GetData
        ipc_answer(ok),                                                        # UpdateData
    ]
    write("ipc", "answers", b"".join(record(i << 1, answer) for i, answer in enumerate(outputs)))
    # Without their items, with too long an item for a room of 16 bytes, refused.
    write("ipc", "short-answers", b"".join(record(i << 1 | (0x80 if i % 2 else 0), ipc_answer(ok) if i % 3 else
                                                  outputs[i][:-3]) for i in range(len(outputs))))
    calls = [
        ipc_answer(ipc_int(0, 100), ipc_int(100, 2), mif_record(101, b"%s%n\n3: forged line\x1b[2J")),
        ipc_answer(ipc_int(0, 101), ipc_int(102, 1)),
        ipc_answer(ipc_int(0, 101), ipc_int(102, 0)),
        ipc_answer(ipc_int(0, 7)),
        ipc_answer(ipc_int(0, 100), ipc_int(100, 2)),
        ipc_answer(ipc_int(100, 2)),
        b"",
    ]
    write("ipc", "calls", b"".join(record(1, call) for call in calls))


if __name__ == "__main__":
    server_seeds()
    mif_seeds()
    inifile_seeds()
    msgbuf_seeds()
    x509_seeds()
    der_seeds()
    keyfile_seeds()
    ipc_seeds()
