// The catalog document: records, canonical bytes, Ed25519 signature.
#pragma once
