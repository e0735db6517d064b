#!/usr/bin/env python3
"""Secure Boot fixtures for the UEFI tests, made here from nothing.

usage: secure_boot.py keys DIR
         PK, KEK and db keys and certificates (openssl), their signature lists
         and the signed variable updates (efitools: PK and KEK signed by PK, db
         by KEK)
       secure_boot.py enroll ENROLLER VARS_OUT
         starts EDK2 with a writable copy of its pristine variables and the
         enroller as \\EFI\\BOOT\\BOOTARM.EFI; the enroller writes db, KEK and
         PK and shuts down, leaving VARS_OUT in user mode with Secure Boot on
"""
import os
import shutil
import subprocess
import sys
import tempfile

EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
OWNER = "3b5c8a2e-6f1d-4e0a-9c47-5d2e8f1a7b63"  # the signature owner of our lists
TIMESTAMP = "2026-01-01 00:00:00"


def run(*command, cwd=None):
    subprocess.run(command, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_keys(directory):
    os.makedirs(directory, exist_ok=True)
    for name in ("PK", "KEK", "db"):
        run("openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
            "-days", "3650", "-subj", f"/CN=Tarnu test {name}/", "-keyout", f"{name}.key",
            "-out", f"{name}.crt", cwd=directory)
        run("cert-to-efi-sig-list", "-g", OWNER, f"{name}.crt", f"{name}.esl", cwd=directory)
    for name, signer in (("PK", "PK"), ("KEK", "PK"), ("db", "KEK")):
        run("sign-efi-sig-list", "-g", OWNER, "-t", TIMESTAMP, "-k", f"{signer}.key",
            "-c", f"{signer}.crt", name, f"{name}.esl", f"{name}.auth", cwd=directory)


def enroll(enroller, variables_out):
    work = tempfile.mkdtemp(prefix="tarnu-enroll-")
    try:
        variables = os.path.join(work, "vars.fd")
        shutil.copyfile(EDK2_VARS, variables)
        disk = os.path.join(work, "esp.img")
        run("mkfs.vfat", "-C", disk, "8192")
        run("mmd", "-i", disk, "::EFI", "::EFI/BOOT")
        run("mcopy", "-i", disk, enroller, "::EFI/BOOT/BOOTARM.EFI")
        result = subprocess.run(
            ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-nographic",
             "-monitor", "none", "-nic", "none",
             "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
             "-drive", f"if=pflash,format=raw,file={variables}",
             "-boot", "menu=on,splash-time=0",
             "-drive", f"file={disk},format=raw,if=virtio,snapshot=on"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        output = result.stdout.decode("latin-1")
        if "enroll-keys: done" not in output:
            sys.stderr.write(output[-2000:])
            raise SystemExit("secure_boot.py: the keys were not enrolled")
        shutil.copyfile(variables, variables_out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "keys":
        make_keys(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "enroll":
        enroll(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
