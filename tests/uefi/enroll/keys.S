// The signed variable updates that the enroller writes, made by
// tests/uefi/secure_boot.py: db signed by KEK, KEK by PK, PK by itself.
    .section .rodata.keys, "a"
    .balign 8
    .global db_update, db_update_end, kek_update, kek_update_end, pk_update, pk_update_end
db_update:
    .incbin DB_AUTH
db_update_end:
    .balign 8
kek_update:
    .incbin KEK_AUTH
kek_update_end:
    .balign 8
pk_update:
    .incbin PK_AUTH
pk_update_end:
