// Registration of the format loaders, in probing order. The order matters:
// a loader whose test is weak must come after those it could mistake for its
// own format (the 15-instrument module test accepts almost anything, so it is
// last).

#include "kestal/loader.h"

namespace kestal {

void ldr_register_all() {
    ldr_register(&loader_669);     // "669 (Composer 669, Unis 669)"
    ldr_register(&loader_amf);     // "AMF (DSMI Advanced Module Format)"
    ldr_register(&loader_dsm);     // "DSM (DSIK internal format)"
    ldr_register(&loader_far);     // "FAR (Farandole Composer)"
    ldr_register(&loader_gdm);     // "GDM (General DigiMusic)"
    ldr_register(&loader_it);      // "IT (Impulse Tracker)"
    ldr_register(&loader_imf);     // "IMF (Imago Orpheus)"
    ldr_register(&loader_mod);     // "MOD (31 instruments)"
    ldr_register(&loader_med);     // "MED (OctaMED)"
    ldr_register(&loader_mtm);     // "MTM (MultiTracker Module editor)"
    ldr_register(&loader_okt);     // "OKT (Amiga Oktalyzer)"
    ldr_register(&loader_s3m);     // "S3M (Scream Tracker 3)"
    ldr_register(&loader_stm);     // "STM (Scream Tracker)"
    ldr_register(&loader_stx);     // "STX (Scream Tracker Music Interface Kit)"
    ldr_register(&loader_ult);     // "ULT (UltraTracker)"
    ldr_register(&loader_uni);     // "APUN (APlayer) and UNI (Kestal)"
    ldr_register(&loader_xm);      // "XM (FastTracker 2)"
    // PolyTracker, DigiBooster 1.x and Pro, Digitrakker: each tested by a
    // signature of its own.
    ldr_register(&loader_ptm);     // "PTM (PolyTracker)"
    ldr_register(&loader_digi);    // "DIGI (DigiBooster 1.x)"
    ldr_register(&loader_dbm);     // "DBM (DigiBooster Pro)"
    // Digital Tracker, MASI and Digital Symphony (chunk and signature tests).
    ldr_register(&loader_dtm);     // "DTM (Digital Tracker)"
    ldr_register(&loader_psm);     // "PSM (MASI)"
    ldr_register(&loader_dsym);    // "DSYM (Digital Symphony)"
    // The RIFF music of the J2B container (also bare), by its form type.
    ldr_register(&loader_j2b);     // "J2B (Galaxy Sound System, AMFF and AM)"
    // Digitrakker: tested by its signature and layout number.
    ldr_register(&loader_mdl);     // "MDL (Digitrakker)"
    ldr_register(&loader_m15);     // "MOD (15 instrument)"
}

}  // namespace kestal
