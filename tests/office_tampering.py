"""Damaged office backups and the sentence a restore must refuse each with: the manifest edited,
a byte of the database or an artifact flipped, an artifact renamed."""

import json


def tamper_manifest(change):
    def apply(folder):
        manifest = json.loads((folder / "manifest.json").read_text())
        change(manifest)
        (folder / "manifest.json").write_text(json.dumps(manifest, indent=2, sort_keys=True))
    return apply


def flip_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 1
    path.write_bytes(bytes(data))


def rename_artifact(new_name, move_file=False):
    def apply(folder):
        manifest = json.loads((folder / "manifest.json").read_text())
        (name, size), = manifest["artifacts"].items()
        manifest["artifacts"] = {new_name(name): size}
        if move_file:
            (folder / "artifacts" / name).rename(folder / "artifacts" / new_name(name))
        (folder / "manifest.json").write_text(json.dumps(manifest, indent=2, sort_keys=True))
    return apply


UNSUPPORTED = "Unsupported or credential-bearing Office backup manifest"
TAMPERING = [
    ("schema 2", tamper_manifest(lambda m: m.update(schema=2)), UNSUPPORTED),
    ("schema 3.0", tamper_manifest(lambda m: m.update(schema=3.0)), UNSUPPORTED),
    ("schema text", tamper_manifest(lambda m: m.update(schema="3")), UNSUPPORTED),
    ("credentials true", tamper_manifest(lambda m: m.update(credentials_included=True)), UNSUPPORTED),
    ("credentials absent", tamper_manifest(lambda m: m.pop("credentials_included")), UNSUPPORTED),
    ("database byte", lambda f: flip_byte(f / "office.sqlite3"), "Backup database hash mismatch; restore refused"),
    ("artifact byte", lambda f: flip_byte(next((f / "artifacts").iterdir())), "Backup artifact hash/size mismatch"),
    ("artifact size", tamper_manifest(lambda m: m["artifacts"].update({k: v + 1 for k, v in m["artifacts"].items()})),
     "Backup artifact hash/size mismatch"),
    ("upper-case name", rename_artifact(lambda n: n.upper(), move_file=True), "Backup artifact hash/size mismatch"),
    ("63 characters", rename_artifact(lambda n: n[:63]), "Invalid artifact manifest path"),
    ("dotted name", rename_artifact(lambda n: "../x"), "Invalid artifact manifest path"),
    ("no artifacts", tamper_manifest(lambda m: m.pop("artifacts")), "Artifact manifest missing"),
]
