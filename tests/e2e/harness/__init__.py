"""What the end-to-end tests share: the proxy runner (quillvane), the peers
(peers, origin), the raw HTTP client (client) and the configuration builder
(config)."""
