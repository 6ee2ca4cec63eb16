#!/bin/sh
# Makes the signing authority of a build: a root that stands for the
# platform's anchor, an intermediate for developer certificates and three
# developer identities (two under the root, one under a root nobody trusts).
# Everything lands in the build folder; no key is ever part of the sources.
# Usage: make-test-authority.sh <output folder>
set -eu
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/identities"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"; }

root() {  # name, subject
    key "$tmp/$1.key"
    openssl req -x509 -new -key "$tmp/$1.key" -subj "$2" -days 3650 -sha256 -set_serial "$(serial)" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -out "$tmp/$1.pem" 2>/dev/null
}

issue() {  # name, subject, issuer, extension lines
    key "$tmp/$1.key"
    openssl req -new -key "$tmp/$1.key" -subj "$2" -out "$tmp/$1.csr" 2>/dev/null
    printf '%b\n' "$4" > "$tmp/$1.ext"
    openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/$3.pem" -CAkey "$tmp/$3.key" -set_serial "$(serial)" \
        -days 3650 -sha256 -extfile "$tmp/$1.ext" -out "$tmp/$1.pem" 2>/dev/null
}

intermediate_ext='basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n1.2.840.113635.100.6.2.6=DER:05:00'
developer_ext='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n1.2.840.113635.100.6.1.13=critical,DER:05:00'

developer() {  # team, organization, issuer chain files...
    team=$1 org=$2 issuer=$3
    shift 3
    issue "$team" "/CN=Developer ID Application: $org ($team)/OU=$team/O=$org/C=US" "$issuer" "$developer_ext"
    cp "$tmp/$team.key" "$out/identities/$team.key.pem"
    cat "$tmp/$team.pem" "$@" > "$out/identities/$team.chain.pem"
}

root root "/CN=Moorwick Test Root CA/OU=Moorwick Test Authority/O=Moorwick Test Authority/C=US"
issue intermediate "/CN=Developer ID Certification Authority/OU=Moorwick Test Authority/O=Moorwick Test Authority/C=US" root "$intermediate_ext"
developer MWTEST0001 "Moorwick Test Developer" intermediate "$tmp/intermediate.pem" "$tmp/root.pem"
developer MWTEST0002 "Second Test Developer" intermediate "$tmp/intermediate.pem" "$tmp/root.pem"

root untrusted "/CN=Untrusted Test Root/O=Untrusted Test Root/C=US"
developer MWUNTRUST1 "Untrusted Test Developer" untrusted "$tmp/untrusted.pem"

chmod 0644 "$out"/identities/*
cp "$tmp/root.pem" "$out/anchors.pem"
