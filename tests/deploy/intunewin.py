"""Reads a .intunewin as Intune does: Detection.xml, the HMAC check, the decryption, the digest and size.

read(path) gives the Detection.xml fields and the content ZIP; any fault raises IntunewinError.
"""
import base64
import hashlib
import hmac
import io
import zipfile
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CONTENTS = "IntuneWinPackage/Contents/"
DETECTION = "IntuneWinPackage/Metadata/Detection.xml"
FIELDS = ("Name", "UnencryptedContentSize", "FileName", "SetupFile")
ENCRYPTION_FIELDS = ("EncryptionKey", "MacKey", "InitializationVector", "Mac", "ProfileIdentifier",
                     "FileDigest", "FileDigestAlgorithm")


class IntunewinError(Exception):
    pass


def detection(xml_bytes):
    """The fields of Detection.xml: ToolVersion, the application's and the encryption's."""
    root = ET.fromstring(xml_bytes)
    if root.tag != "ApplicationInfo":
        raise IntunewinError(f"Detection.xml: root element {root.tag}")
    fields = {"ToolVersion": root.get("ToolVersion")}
    for name in FIELDS:
        fields[name] = root.findtext(name)
    for name in ENCRYPTION_FIELDS:
        fields[name] = root.findtext(f"EncryptionInfo/{name}")
    missing = [name for name, value in fields.items() if value is None]
    if missing:
        raise IntunewinError(f"Detection.xml lacks {', '.join(missing)}")
    return fields


def decrypt(encrypted, fields):
    """The content ZIP of the encrypted file, after every check Intune's service makes."""
    if fields["ProfileIdentifier"] != "ProfileVersion1" or fields["FileDigestAlgorithm"] != "SHA256":
        raise IntunewinError(f"unknown profile {fields['ProfileIdentifier']} / {fields['FileDigestAlgorithm']}")
    key = base64.b64decode(fields["EncryptionKey"], validate=True)
    mac_key = base64.b64decode(fields["MacKey"], validate=True)
    iv = base64.b64decode(fields["InitializationVector"], validate=True)
    mac = base64.b64decode(fields["Mac"], validate=True)
    if (len(key), len(mac_key), len(iv), len(mac)) != (32, 32, 16, 32):
        raise IntunewinError("a key, the IV or the MAC has the wrong length")
    if len(encrypted) < 48 + 16 or (len(encrypted) - 48) % 16:
        raise IntunewinError(f"the encrypted file's size {len(encrypted)} is no MAC, IV and whole blocks")
    computed = hmac.new(mac_key, encrypted[32:], hashlib.sha256).digest()
    if not hmac.compare_digest(computed, encrypted[:32]) or not hmac.compare_digest(computed, mac):
        raise IntunewinError("the HMAC check fails")
    if encrypted[32:48] != iv:
        raise IntunewinError("the file's IV is not Detection.xml's")
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(encrypted[48:]) + decryptor.finalize()
    unpadder = padding.PKCS7(algorithms.AES.block_size).unpadder()
    try:
        plain = unpadder.update(padded) + unpadder.finalize()
    except ValueError as error:
        raise IntunewinError(f"the padding is wrong: {error}") from None
    if len(plain) != int(fields["UnencryptedContentSize"]):
        raise IntunewinError(f"the content is {len(plain)} bytes, Detection.xml says {fields['UnencryptedContentSize']}")
    if hashlib.sha256(plain).digest() != base64.b64decode(fields["FileDigest"], validate=True):
        raise IntunewinError("the content's SHA-256 is not FileDigest")
    return plain


def read(path, tamper=None):
    """(Detection.xml's fields, the content ZIP's bytes, the outer ZIP's entries) of the .intunewin at `path`.

    tamper(bytes) -> bytes, where given, changes the encrypted file before it is checked."""
    try:
        with zipfile.ZipFile(path) as outer:
            entries = outer.infolist()
            fields = detection(outer.read(DETECTION))
            encrypted = outer.read(CONTENTS + fields["FileName"])
    except (OSError, zipfile.BadZipFile, KeyError, ET.ParseError) as error:
        raise IntunewinError(f"{path}: {error}") from None
    if tamper:
        encrypted = tamper(encrypted)
    return fields, decrypt(encrypted, fields), entries


def content_files(plain):
    """{name: bytes} of the content ZIP."""
    with zipfile.ZipFile(io.BytesIO(plain)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}
