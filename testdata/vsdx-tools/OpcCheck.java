// Opens each package given with the packaging reader of the Apache POI library (strict
// about content types) and resolves every internal relationship of the package and of
// each part. Prints "ok <parts> <relationships>" per package; exits 1 on the first failure.
import java.net.URI;
import org.apache.poi.openxml4j.opc.OPCPackage;
import org.apache.poi.openxml4j.opc.PackageAccess;
import org.apache.poi.openxml4j.opc.PackagePart;
import org.apache.poi.openxml4j.opc.PackageRelationship;
import org.apache.poi.openxml4j.opc.PackagingURIHelper;
import org.apache.poi.openxml4j.opc.TargetMode;

public class OpcCheck {
  static int check(OPCPackage pkg, URI source, Iterable<PackageRelationship> rels) throws Exception {
    int n = 0;
    for (PackageRelationship r : rels) {
      if (r.getTargetMode() == TargetMode.EXTERNAL) continue;
      URI target = PackagingURIHelper.resolvePartUri(source, r.getTargetURI());
      if (pkg.getPart(PackagingURIHelper.createPartName(target)) == null) {
        throw new Exception("relationship " + r.getId() + " of " + source + " points at missing " + target);
      }
      n++;
    }
    return n;
  }

  public static void main(String[] args) throws Exception {
    for (String file : args) {
      try (OPCPackage pkg = OPCPackage.open(file, PackageAccess.READ)) {
        int rels = check(pkg, PackagingURIHelper.PACKAGE_ROOT_URI, pkg.getRelationships());
        int parts = 0;
        for (PackagePart p : pkg.getParts()) {
          parts++;
          if (p.isRelationshipPart()) continue;
          rels += check(pkg, p.getPartName().getURI(), p.getRelationships());
        }
        System.out.println("ok " + parts + " " + rels);
      } catch (Exception e) {
        System.out.println("failed " + file + ": " + e);
        System.exit(1);
      }
    }
  }
}
