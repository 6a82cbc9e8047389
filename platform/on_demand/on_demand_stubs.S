// The stubs of the libraries opened on first use (see on_demand_library.h):
// x86-64 System V. Each stub jumps through its slot; an empty slot sends the
// call to the common entry with the library in r10 and the slot in r11, both
// free for this on entry to a function. The entry keeps every register that
// may carry an argument (and al, the vector count of a variadic call), asks
// qm_on_demand_resolve for the address, and jumps there with the stack as the
// caller left it, so stack arguments, struct returns and the return address
// reach the real function untouched.

        .text

        .p2align 4
        .type qm_on_demand_enter, @function
qm_on_demand_enter:
        .cfi_startproc
        pushq %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq %rsp, %rbp
        .cfi_def_cfa_register %rbp
        andq $-16, %rsp
        subq $192, %rsp
        movq %rdi, 0(%rsp)
        movq %rsi, 8(%rsp)
        movq %rdx, 16(%rsp)
        movq %rcx, 24(%rsp)
        movq %r8, 32(%rsp)
        movq %r9, 40(%rsp)
        movq %rax, 48(%rsp)
        movdqa %xmm0, 64(%rsp)
        movdqa %xmm1, 80(%rsp)
        movdqa %xmm2, 96(%rsp)
        movdqa %xmm3, 112(%rsp)
        movdqa %xmm4, 128(%rsp)
        movdqa %xmm5, 144(%rsp)
        movdqa %xmm6, 160(%rsp)
        movdqa %xmm7, 176(%rsp)
        movq %r10, %rdi
        movq %r11, %rsi
        call qm_on_demand_resolve@PLT
        movq %rax, %r11
        movq 0(%rsp), %rdi
        movq 8(%rsp), %rsi
        movq 16(%rsp), %rdx
        movq 24(%rsp), %rcx
        movq 32(%rsp), %r8
        movq 40(%rsp), %r9
        movq 48(%rsp), %rax
        movdqa 64(%rsp), %xmm0
        movdqa 80(%rsp), %xmm1
        movdqa 96(%rsp), %xmm2
        movdqa 112(%rsp), %xmm3
        movdqa 128(%rsp), %xmm4
        movdqa 144(%rsp), %xmm5
        movdqa 160(%rsp), %xmm6
        movdqa 176(%rsp), %xmm7
        movq %rbp, %rsp
        popq %rbp
        .cfi_def_cfa %rsp, 8
        jmp *%r11
        .cfi_endproc
        .size qm_on_demand_enter, .-qm_on_demand_enter

// One stub and its slot: the slot (8 bytes, empty until the first call) is
// followed by the function's name, which the resolver reads.
        .macro qm_stub library, name
        .data
        .p2align 3
qm_slot_\name:
        .quad 0
        .asciz "\name"
        .text
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        movq qm_slot_\name(%rip), %r11
        testq %r11, %r11
        jz 1f
        jmp *%r11
1:      leaq qm_slot_\name(%rip), %r11
        leaq qm_on_demand_\library(%rip), %r10
        jmp qm_on_demand_enter
        .size \name, .-\name
        .endm

// libssh2
        qm_stub libssh2, libssh2_agent_connect
        qm_stub libssh2, libssh2_agent_disconnect
        qm_stub libssh2, libssh2_agent_free
        qm_stub libssh2, libssh2_agent_get_identity
        qm_stub libssh2, libssh2_agent_init
        qm_stub libssh2, libssh2_agent_list_identities
        qm_stub libssh2, libssh2_agent_userauth
        qm_stub libssh2, libssh2_channel_close
        qm_stub libssh2, libssh2_channel_direct_tcpip_ex
        qm_stub libssh2, libssh2_channel_eof
        qm_stub libssh2, libssh2_channel_forward_accept
        qm_stub libssh2, libssh2_channel_forward_cancel
        qm_stub libssh2, libssh2_channel_forward_listen_ex
        qm_stub libssh2, libssh2_channel_free
        qm_stub libssh2, libssh2_channel_open_ex
        qm_stub libssh2, libssh2_channel_process_startup
        qm_stub libssh2, libssh2_channel_read_ex
        qm_stub libssh2, libssh2_channel_request_pty_ex
        qm_stub libssh2, libssh2_channel_request_pty_size_ex
        qm_stub libssh2, libssh2_channel_send_eof
        qm_stub libssh2, libssh2_channel_wait_closed
        qm_stub libssh2, libssh2_channel_write_ex
        qm_stub libssh2, libssh2_free
        qm_stub libssh2, libssh2_init
        qm_stub libssh2, libssh2_keepalive_config
        qm_stub libssh2, libssh2_keepalive_send
        qm_stub libssh2, libssh2_knownhost_addc
        qm_stub libssh2, libssh2_knownhost_checkp
        qm_stub libssh2, libssh2_knownhost_free
        qm_stub libssh2, libssh2_knownhost_init
        qm_stub libssh2, libssh2_knownhost_readline
        qm_stub libssh2, libssh2_knownhost_writeline
        qm_stub libssh2, libssh2_session_abstract
        qm_stub libssh2, libssh2_session_block_directions
        qm_stub libssh2, libssh2_session_callback_set
        qm_stub libssh2, libssh2_session_disconnect_ex
        qm_stub libssh2, libssh2_session_free
        qm_stub libssh2, libssh2_session_get_blocking
        qm_stub libssh2, libssh2_session_get_timeout
        qm_stub libssh2, libssh2_session_handshake
        qm_stub libssh2, libssh2_session_hostkey
        qm_stub libssh2, libssh2_session_init_ex
        qm_stub libssh2, libssh2_session_last_errno
        qm_stub libssh2, libssh2_session_last_error
        qm_stub libssh2, libssh2_session_method_pref
        qm_stub libssh2, libssh2_session_methods
        qm_stub libssh2, libssh2_session_set_blocking
        qm_stub libssh2, libssh2_session_set_timeout
        qm_stub libssh2, libssh2_session_supported_algs
        qm_stub libssh2, libssh2_sftp_close_handle
        qm_stub libssh2, libssh2_sftp_fstat_ex
        qm_stub libssh2, libssh2_sftp_init
        qm_stub libssh2, libssh2_sftp_last_error
        qm_stub libssh2, libssh2_sftp_mkdir_ex
        qm_stub libssh2, libssh2_sftp_open_ex
        qm_stub libssh2, libssh2_sftp_read
        qm_stub libssh2, libssh2_sftp_readdir_ex
        qm_stub libssh2, libssh2_sftp_rename_ex
        qm_stub libssh2, libssh2_sftp_rmdir_ex
        qm_stub libssh2, libssh2_sftp_seek64
        qm_stub libssh2, libssh2_sftp_shutdown
        qm_stub libssh2, libssh2_sftp_stat_ex
        qm_stub libssh2, libssh2_sftp_symlink_ex
        qm_stub libssh2, libssh2_sftp_unlink_ex
        qm_stub libssh2, libssh2_sftp_write
        qm_stub libssh2, libssh2_userauth_authenticated
        qm_stub libssh2, libssh2_userauth_keyboard_interactive_ex
        qm_stub libssh2, libssh2_userauth_list
        qm_stub libssh2, libssh2_userauth_password_ex
        qm_stub libssh2, libssh2_userauth_publickey_fromfile_ex

// libssl
        qm_stub libssl, OPENSSL_init_ssl
        qm_stub libssl, SSL_CTX_ctrl
        qm_stub libssl, SSL_CTX_free
        qm_stub libssl, SSL_CTX_new
        qm_stub libssl, SSL_CTX_set_default_verify_paths
        qm_stub libssl, SSL_SESSION_dup
        qm_stub libssl, SSL_SESSION_free
        qm_stub libssl, SSL_connect
        qm_stub libssl, SSL_ctrl
        qm_stub libssl, SSL_free
        qm_stub libssl, SSL_get0_param
        qm_stub libssl, SSL_get1_peer_certificate
        qm_stub libssl, SSL_get1_session
        qm_stub libssl, SSL_get_error
        qm_stub libssl, SSL_get_ex_data
        qm_stub libssl, SSL_get_ex_data_X509_STORE_CTX_idx
        qm_stub libssl, SSL_new
        qm_stub libssl, SSL_read
        qm_stub libssl, SSL_set_ex_data
        qm_stub libssl, SSL_set_fd
        qm_stub libssl, SSL_set_session
        qm_stub libssl, SSL_set_verify
        qm_stub libssl, SSL_shutdown
        qm_stub libssl, SSL_write
        qm_stub libssl, TLS_client_method

// libcrypto
        qm_stub libcrypto, BIO_ctrl
        qm_stub libcrypto, BIO_free
        qm_stub libcrypto, BIO_new
        qm_stub libcrypto, BIO_s_mem
        qm_stub libcrypto, CRYPTO_free
        qm_stub libcrypto, CRYPTO_memcmp
        qm_stub libcrypto, ERR_clear_error
        qm_stub libcrypto, ERR_error_string_n
        qm_stub libcrypto, ERR_get_error
        qm_stub libcrypto, ERR_peek_error
        qm_stub libcrypto, EVP_CIPHER_CTX_ctrl
        qm_stub libcrypto, EVP_CIPHER_CTX_free
        qm_stub libcrypto, EVP_CIPHER_CTX_new
        qm_stub libcrypto, EVP_CIPHER_CTX_set_padding
        qm_stub libcrypto, EVP_CIPHER_fetch
        qm_stub libcrypto, EVP_DecodeBlock
        qm_stub libcrypto, EVP_DecryptFinal_ex
        qm_stub libcrypto, EVP_DecryptInit_ex
        qm_stub libcrypto, EVP_DecryptUpdate
        qm_stub libcrypto, EVP_Digest
        qm_stub libcrypto, EVP_DigestFinal_ex
        qm_stub libcrypto, EVP_DigestInit_ex
        qm_stub libcrypto, EVP_DigestUpdate
        qm_stub libcrypto, EVP_EncodeBlock
        qm_stub libcrypto, EVP_EncryptFinal_ex
        qm_stub libcrypto, EVP_EncryptInit_ex
        qm_stub libcrypto, EVP_EncryptInit_ex2
        qm_stub libcrypto, EVP_EncryptUpdate
        qm_stub libcrypto, EVP_MAC_CTX_free
        qm_stub libcrypto, EVP_MAC_CTX_new
        qm_stub libcrypto, EVP_MAC_CTX_set_params
        qm_stub libcrypto, EVP_MAC_fetch
        qm_stub libcrypto, EVP_MAC_final
        qm_stub libcrypto, EVP_MAC_free
        qm_stub libcrypto, EVP_MAC_init
        qm_stub libcrypto, EVP_MAC_update
        qm_stub libcrypto, EVP_MD_CTX_free
        qm_stub libcrypto, EVP_MD_CTX_new
        qm_stub libcrypto, EVP_aes_256_gcm
        qm_stub libcrypto, EVP_md5
        qm_stub libcrypto, EVP_sha1
        qm_stub libcrypto, EVP_sha256
        qm_stub libcrypto, HMAC
        qm_stub libcrypto, OPENSSL_cleanse
        qm_stub libcrypto, OSSL_LIB_CTX_new
        qm_stub libcrypto, OSSL_PARAM_construct_end
        qm_stub libcrypto, OSSL_PARAM_construct_utf8_string
        qm_stub libcrypto, OSSL_PROVIDER_load
        qm_stub libcrypto, RAND_bytes
        qm_stub libcrypto, SHA256
        qm_stub libcrypto, X509_NAME_print_ex
        qm_stub libcrypto, X509_STORE_CTX_get0_cert
        qm_stub libcrypto, X509_STORE_CTX_get_error
        qm_stub libcrypto, X509_STORE_CTX_get_ex_data
        qm_stub libcrypto, X509_VERIFY_PARAM_set1_host
        qm_stub libcrypto, X509_VERIFY_PARAM_set1_ip_asc
        qm_stub libcrypto, X509_free
        qm_stub libcrypto, X509_get0_pubkey
        qm_stub libcrypto, X509_get_subject_name
        qm_stub libcrypto, X509_verify_cert_error_string
        qm_stub libcrypto, i2d_PUBKEY
        qm_stub libcrypto, i2d_PublicKey
        qm_stub libcrypto, i2d_X509

        .section .note.GNU-stack, "", @progbits
